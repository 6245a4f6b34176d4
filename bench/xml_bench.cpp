// The XML library against pugixml and libxml2 on the same documents:
// parsing the text, writing it back, and (ours only) loading the binary form
// of the same document. Three generated documents: a 20 MB container-like
// document of many small elements with attributes, a text-heavy one, and a
// deeply nested one (nesting of 200, within libxml2's default limit). After
// the runs the program prints MB/s per document and the ratios: our parse
// against each anchor, and our binary load against our text parse, each the
// median of three runs.
// Freed memory is kept by the process throughout (see main).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "foundation/xml/XmlLib.h"

namespace qx {
namespace {

constexpr size_t kTargetSize = 20 << 20;

std::string ContainerDocument() {
  std::mt19937 random(1);
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<QX7DataBase>\n";
  xml += "<DATAPACKET Name=\"GOODS\" IndexFieldNames=\"ID\"><ROWDATA>\n";
  for (int id = 1; xml.size() < kTargetSize; ++id) {
    xml += "<ROW ID=\"" + std::to_string(id) + "\" NAME=\"Item " + std::to_string(random() % 100000) +
           "\" PRICE=\"" + std::to_string(random() % 10000) + ".25\" DATE=\"2010-05-31T13:45:00\" FLAG=\"" +
           std::to_string(random() % 2) + "\" GROUP=\"" + std::to_string(random() % 50) + "\"/>\n";
  }
  return xml + "</ROWDATA></DATAPACKET>\n</QX7DataBase>\n";
}

std::string TextDocument() {
  static const std::string kWords[] = {"alpha ",   "beta ",  "gamma &amp; delta ",
                                       "epsilon ", "zeta, ", "eta. "};
  std::mt19937 random(2);
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<book>\n";
  for (int chapter = 1; xml.size() < kTargetSize; ++chapter) {
    xml += "<chapter n=\"" + std::to_string(chapter) + "\"><title>Chapter " + std::to_string(chapter) +
           "</title>\n";
    for (int p = 0; p < 8; ++p) {
      xml += "<p>";
      for (int w = 0; w < 120; ++w) xml += kWords[random() % std::size(kWords)];
      xml += "</p>\n";
    }
    xml += "</chapter>\n";
  }
  return xml + "</book>\n";
}

std::string NestedDocument() {
  constexpr int kDepth = 200;
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>";
  while (xml.size() < kTargetSize) {
    for (int d = 0; d < kDepth; ++d) xml += "<n d=\"" + std::to_string(d) + "\">";
    xml += "leaf";
    for (int d = 0; d < kDepth; ++d) xml += "</n>";
    xml += "\n";
  }
  return xml + "</root>\n";
}

const std::string& Document(int index) {
  static const std::string documents[] = {ContainerDocument(), TextDocument(), NestedDocument()};
  return documents[index];
}

const char* const kDocumentNames[] = {"container", "text", "nested"};

void Report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(kDocumentNames[state.range(0)]);
}

// ---- parsing

void Parse_qx(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    doc->LoadXML(xml);
    benchmark::DoNotOptimize(doc.get());
  }
  Report(state, xml.size());
}

void Parse_pugixml(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) state.SkipWithError("pugixml failed");
    benchmark::DoNotOptimize(doc.first_child());
  }
  Report(state, xml.size());
}

void Parse_libxml2(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc =
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc) state.SkipWithError("libxml2 failed");
    xmlFreeDoc(doc);
  }
  Report(state, xml.size());
}

// Ours: the binary form of the same document.
void LoadBinary_qx(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  Ref<IXmlDocument> source = NewXmlDocument("", "", "", nullptr);
  source->LoadXML(xml);
  const std::string binary = source->GetBinaryXML();
  for (auto _ : state) {
    Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
    doc->LoadBinaryXML(binary);
    benchmark::DoNotOptimize(doc.get());
  }
  // Counted against the text's size, so that MB/s compare with parsing.
  Report(state, xml.size());
}

// ---- writing back

void Write_qx(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->SetPreserveWhiteSpace(true);
  doc->LoadXML(xml);
  size_t bytes = 0;
  for (auto _ : state) bytes = doc->GetXML().size();
  Report(state, bytes);
}

void Write_pugixml(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size());
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  };
  size_t bytes = 0;
  for (auto _ : state) {
    Writer writer;
    doc.save(writer, "", pugi::format_raw);
    bytes = writer.out.size();
  }
  Report(state, bytes);
}

void Write_libxml2(benchmark::State& state) {
  const std::string& xml = Document(static_cast<int>(state.range(0)));
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  size_t bytes = 0;
  for (auto _ : state) {
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    bytes = static_cast<size_t>(size);
    xmlFree(out);
  }
  xmlFreeDoc(doc);
  Report(state, bytes);
}

// Three runs of each, of which the median counts: the machine may be
// shared.
void Documents(benchmark::internal::Benchmark* b) {
  b->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(Parse_qx)->Apply(Documents);
BENCHMARK(Parse_pugixml)->Apply(Documents);
BENCHMARK(Parse_libxml2)->Apply(Documents);
BENCHMARK(LoadBinary_qx)->Apply(Documents);
BENCHMARK(Write_qx)->Apply(Documents);
BENCHMARK(Write_pugixml)->Apply(Documents);
BENCHMARK(Write_libxml2)->Apply(Documents);

// Prints MB/s per operation and document (the medians), then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    static const std::regex name(R"((\w+)/(\d+).*)");
    for (const Run& run : runs) {
      std::smatch m;
      const std::string full = run.benchmark_name();
      if (run.error_occurred || run.aggregate_name != "median" || !std::regex_match(full, m, name)) continue;
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) speeds_[{m[1], std::stoi(m[2])}] = bytes->second / 1e6;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s", "MB/s");
    for (const char* doc : kDocumentNames) std::printf(" %10s", doc);
    const char* const operations[] = {"Parse_qx", "Parse_pugixml", "Parse_libxml2", "LoadBinary_qx",
                                      "Write_qx", "Write_pugixml", "Write_libxml2"};
    for (const char* op : operations) {
      std::printf("\n%-16s", op);
      for (int d = 0; d < 3; ++d) std::printf(" %10.0f", Speed(op, d));
    }
    const struct {
      const char* label;
      const char* ours;
      const char* other;
    } ratios[] = {
        {"parse / pugixml", "Parse_qx", "Parse_pugixml"}, {"parse / libxml2", "Parse_qx", "Parse_libxml2"},
        {"binary / parse", "LoadBinary_qx", "Parse_qx"},  {"write / pugixml", "Write_qx", "Write_pugixml"},
        {"write / libxml2", "Write_qx", "Write_libxml2"},
    };
    std::printf("\n\nspeed ratio (ours / other; above 1: ours faster)");
    for (const auto& r : ratios) {
      std::printf("\n%-16s", r.label);
      for (int d = 0; d < 3; ++d) {
        const double other = Speed(r.other, d);
        std::printf(" %10.2f", other > 0 ? Speed(r.ours, d) / other : 0.0);
      }
    }
    std::printf("\n");
  }

 private:
  double Speed(const std::string& op, int doc) const {
    const auto it = speeds_.find({op, doc});
    return it == speeds_.end() ? 0 : it->second;
  }
  std::map<std::pair<std::string, int>, double> speeds_;
};

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  // The repetitions of all runs are interleaved in random order, so that a
  // slow phase of a shared machine falls on ours and the anchors alike (a
  // flag given on the command line still decides).
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // Freed memory stays with the process, so that every contender parses
  // into memory already faulted in (our pool keeps its blocks anyway);
  // otherwise the anchors' timings depend on the kernel's page faults.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  xmlInitParser();
  qx::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  xmlCleanupParser();
  benchmark::Shutdown();
  return 0;
}
