#include "XmlPool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "XmlTestSupport.h"

namespace qx {
namespace {

// Builds a document of `elements` elements with two attributes each (some
// hundred bytes of pool blocks per element).
Ref<IXmlDocument> BuildDocument(int elements) {
  Ref<IXmlDocument> doc = NewXmlDocument("root", "1.0", "", nullptr);
  Ref<IXmlElement> root = doc->GetDocumentElement();
  for (int i = 0; i < elements; ++i) {
    Ref<IXmlElement> e = root->AppendElement("e");
    e->SetIntAttr("n", i);
    e->SetAttr("a", "some text of an attribute");
  }
  return doc;
}

TEST(XmlPool, BlocksAreDistinctWritableAndComeBackAcrossThreads) {
  std::vector<std::pair<void*, size_t>> blocks;
  const size_t sizes[] = {1, 16, 17, 100, 512, 513, 4096};
  for (size_t size : sizes)
    for (int i = 0; i < 200; ++i) {
      void* block = XmlPoolAlloc(size);
      std::memset(block, 0xA5, size);
      blocks.emplace_back(block, size);
    }
  std::set<void*> distinct;
  for (const auto& [block, size] : blocks) distinct.insert(block);
  EXPECT_EQ(blocks.size(), distinct.size());
  // Freed on another thread, which then ends: its blocks go to the shared
  // stacks and are handed out again here, without a new slab (the pooled
  // sizes above take more than two slabs).
  std::thread([&] {
    for (const auto& [block, size] : blocks) XmlPoolFree(block, size);
  }).join();
  const size_t slabBytes = XmlPoolSlabBytes();
  for (auto& [block, size] : blocks) block = XmlPoolAlloc(size);
  EXPECT_EQ(slabBytes, XmlPoolSlabBytes());
  for (const auto& [block, size] : blocks) XmlPoolFree(block, size);
}

TEST(XmlPool, DocumentsBuiltAndFreedOnDifferentThreads) {
  Ref<IXmlDocument> doc;
  std::thread([&] {
    doc = NewXmlDocument("root", "1.0", "", nullptr);
    for (int i = 0; i < 1000; ++i) doc->GetDocumentElement()->AppendElement("e")->SetAttr("a", "1");
  }).join();
  EXPECT_EQ(1000, doc->GetDocumentElement()->GetChildNodes()->GetCount());
  doc = nullptr;
  Ref<IXmlDocument> again = NewXmlDocument("root", "1.0", "", nullptr);
  again->LoadXML("<r><a x='1'/><b/></r>");
  EXPECT_EQ("r", again->GetDocumentElement()->GetNodeName());
}

// The pool's memory must not grow with the number of documents that pass
// from one thread to another, nor with the number of threads: each round
// below takes some hundred kilobytes of blocks, so rounds that reused
// nothing would take tens of megabytes.
constexpr int kElements = 1000;
constexpr int kWarmUpRounds = 20;
constexpr int kRounds = 200;
constexpr size_t kAllowedGrowth = 2 << 20;

// Hands documents from one thread to another, one at a time.
class DocumentChannel {
 public:
  void Put(Ref<IXmlDocument> doc) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_; });
    slot_ = std::move(doc);
    changed_.notify_all();
  }
  Ref<IXmlDocument> Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_.has_value(); });
    Ref<IXmlDocument> doc = std::move(*slot_);
    slot_.reset();
    changed_.notify_all();
    return doc;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Ref<IXmlDocument>> slot_;
};

// Loads a document of `elements` elements with two attributes each: a load
// of this size takes its nodes from chunks (XmlArena.h).
Ref<IXmlDocument> LoadDocument(int elements) {
  std::string text = "<root>";
  for (int i = 0; i < elements; ++i)
    text += "<e n='" + std::to_string(i) + "' a='some text of an attribute'/>";
  text += "</root>";
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  doc->LoadXML(text);
  return doc;
}

using DocumentMaker = Ref<IXmlDocument> (*)(int elements);

// Growth of the pool's slabs over `rounds` producer/consumer rounds.
size_t SlabGrowthOverProducerConsumerRounds(int rounds, DocumentMaker make) {
  const size_t before = XmlPoolSlabBytes();
  DocumentChannel channel;
  std::thread producer([&] {
    for (int i = 0; i < rounds; ++i) channel.Put(make(kElements));
  });
  std::thread consumer([&] {
    for (int i = 0; i < rounds; ++i) {
      Ref<IXmlDocument> doc = channel.Take();
      EXPECT_EQ(kElements, doc->GetDocumentElement()->GetChildNodes()->GetCount());
    }
  });
  producer.join();
  consumer.join();
  return XmlPoolSlabBytes() - before;
}

TEST(XmlPool, MemoryStaysBoundedWhenAnotherThreadFreesTheDocuments) {
  if (!xml_pool::kPooled) GTEST_SKIP() << "the pool hands its work to the global allocator";
  for (DocumentMaker make : {BuildDocument, LoadDocument}) {
    SlabGrowthOverProducerConsumerRounds(kWarmUpRounds, make);
    EXPECT_LE(SlabGrowthOverProducerConsumerRounds(kRounds, make), kAllowedGrowth);
  }
}

// Each round a new thread builds a document and ends; this thread frees it.
size_t SlabGrowthOverShortLivedThreads(int rounds, DocumentMaker make) {
  const size_t before = XmlPoolSlabBytes();
  for (int i = 0; i < rounds; ++i) {
    Ref<IXmlDocument> doc;
    std::thread([&] { doc = make(kElements); }).join();
  }
  return XmlPoolSlabBytes() - before;
}

TEST(XmlPool, MemoryStaysBoundedOverManyShortLivedThreads) {
  if (!xml_pool::kPooled) GTEST_SKIP() << "the pool hands its work to the global allocator";
  for (DocumentMaker make : {BuildDocument, LoadDocument}) {
    SlabGrowthOverShortLivedThreads(kWarmUpRounds, make);
    EXPECT_LE(SlabGrowthOverShortLivedThreads(kRounds, make), kAllowedGrowth);
  }
}

}  // namespace
}  // namespace qx
