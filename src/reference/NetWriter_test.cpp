/*
 * Checks TNetWriter's output byte for byte. Fixture classes register their fields and properties
 * through TClassDef. The helpers N, E, Str and Int32LE build the expected struc and data bytes,
 * and SingleOutput and TwoStreams return what the writer produced in the framed single-stream form
 * and in the two-stream form. The tests cover property order with dotted names for a nested
 * object, defaults, nil objects, masks, the StrucSize frame and the special rules that TOddities
 * gathers.
 */
#include "NetWriter.h"

#include <gtest/gtest.h>

#include "platform/Assert.h"
#include "platform/MemoryStreams.h"

namespace qx {
namespace {

// ---------------------------------------------------------------------------
// Fixture classes

class TFont : public TPersistent {
  QX_DECLARE_CLASS()
  TFont() = default;
  std::string name;
  int32_t size = 10;
};

const TClassInfo& TFont::StaticClassInfo() {
  // Size has a default of 10, so with WriteDefaults off a font of size 10 adds no Font.Size entry.
  static const TClassInfo info(TClassDef<TFont>("TFont", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TFont::name)
                                   .Field("Size", &TFont::size, {.Default = 10}));
  return info;
}

enum class TShade : uint8_t { Light, Dark };

const TTypeInfo& ShadeType() {
  // Two names with ordinals 0 and 1; TOddities::shade holds 7, outside them.
  static const TTypeInfo info = TTypeInfo::Enumeration("TShade", {"shLight", "shDark"});
  return info;
}

class TSample : public TPersistent {
  QX_DECLARE_CLASS()
  TSample() = default;
  ~TSample() override = default;
  int32_t code = 0;
  std::string name;
  bool flag = false;
  TFont* font = nullptr;
};

const TClassInfo& TSample::StaticClassInfo() {
  // Font is an object property: its own properties appear as Font.Name and Font.Size in the
  // parent's list.
  static const TClassInfo info(TClassDef<TSample>("TSample", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Code", &TSample::code, {.Default = 0})
                                   .Field("Name", &TSample::name)
                                   .Field("Flag", &TSample::flag, {.Default = 0})
                                   .Field("Font", &TSample::font));
  return info;
}

// One property of each special rule.
class TOddities : public TPersistent {
  QX_DECLARE_CLASS()
  TOddities() = default;
  double when = 1.5;
  int32_t shade = 7;  // outside TShade
  int32_t hidden = 3;
  int32_t readOnly = 4;
  bool fail = false;
  int32_t Failing() const {
    if (fail) throw Exception("broken getter");
    return 1;
  }
  void SetFailing(int32_t) {}
  int32_t ReadOnly() const { return readOnly; }
};

const TClassInfo& TOddities::StaticClassInfo() {
  // When uses the TDateTime type info, so it is written in milliseconds; Hidden is never stored,
  // ReadOnly has no setter, and Failing's getter throws while fail is set.
  static const TClassInfo info(
      TClassDef<TOddities>("TOddities", TPersistent::StaticClassInfo())
          .Factory<>()
          .Field("When", TypeInfoTDateTime(), &TOddities::when)
          .Field("Shade", ShadeType(), &TOddities::shade)
          .Field("Hidden", &TOddities::hidden, {.Stored = TStoredSpec::Never()})
          .Property("ReadOnly", &TOddities::ReadOnly)
          .Property("Failing", &TOddities::Failing, &TOddities::SetFailing));
  return info;
}

// ---------------------------------------------------------------------------
// Helpers

std::string Bytes(TCustomMemoryStream& stream) {
  // Copies the whole stream, whatever its position.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

// A length byte and the name, as the struc part keeps names.
std::string N(std::string_view name) { return std::string(1, static_cast<char>(name.size())) + std::string(name); }
// The end pair of a level.
std::string E(int level) { return std::string{'\0', static_cast<char>(level)}; }
// Least significant byte first, matching the StrucSize frame that TNetReader reads.
std::string Int32LE(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  return bytes;
}
// A string value as the data part holds it: a type byte, then a length byte and the text.
std::string Str(std::string_view text) { return "\x06" + N(text); }

// The single-output stream of `object`.
std::string SingleOutput(TObject& object, std::string_view mask = "*",
                         const std::function<void(TNetWriter&)>& configure = {}) {
  TCustomMemoryStream output;
  TNetWriter writer(output, mask);
  if (configure) configure(writer);
  writer.WriteRootObject(object);
  // Finish completes the single output before its bytes are copied.
  writer.Finish();
  return Bytes(output);
}

// The struc part and the data part of a two-stream write.
std::pair<std::string, std::string> TwoStreams(TObject& object, std::string_view mask = "*",
                                               const std::function<void(TNetWriter&)>& configure = {}) {
  TCustomMemoryStream struc, data;
  {
    // The writer lives only in this block, so it is destroyed before the bytes are copied; the
    // StrucSize test shows that destruction also completes a write.
    TNetWriter writer(struc, mask, data);
    if (configure) configure(writer);
    writer.WriteRootObject(object);
  }
  return {Bytes(struc), Bytes(data)};
}

std::string Framed(const std::string& struc, const std::string& data) {
  // StrucSize as int32, then the struc part, then the data part.
  return Int32LE(static_cast<int32_t>(struc.size())) + struc + data;
}

struct NetWriterSample : ::testing::Test {
  NetWriterSample() {
    sample.code = 5;
    sample.name = "ab";
    sample.flag = true;
    sample.font = &font;
    font.name = "X";
  }
  TFont font;
  TSample sample;
};

// ---------------------------------------------------------------------------
// Framing and properties

TEST_F(NetWriterSample, SingleOutputPutsNamesBeforeValues) {
  // The class name comes first, then each name in order, with Font's as dotted names, then the end
  // pair of level 1; the data part holds only the values, e.g. Font.Size 10 as its last byte.
  const std::string struc = N("TSample") + N("Code") + N("Name") + N("Flag") + N("Font.Name") + N("Font.Size") + E(1);
  const std::string data = std::string("\x02\x05", 2) + Str("ab") + "\x09" + Str("X") + "\x02\x0A";
  EXPECT_EQ(Framed(struc, data), SingleOutput(sample));
  EXPECT_EQ(std::make_pair(struc, data), TwoStreams(sample));
}

TEST_F(NetWriterSample, WriteDefaultsOffLeavesOutDefaultValues) {
  sample.code = 0;
  font.name.clear();
  // With defaults off, Code 0, the empty Font.Name and Font.Size 10 are all left out, so Font adds
  // no names.
  const auto [struc, data] = TwoStreams(sample, "*", [](TNetWriter& w) { w.WriteDefaults = false; });
  EXPECT_EQ(N("TSample") + N("Name") + N("Flag") + E(1), struc);
  EXPECT_EQ(Str("ab") + "\x09", data);
}

TEST_F(NetWriterSample, NilObjectIsANameAndVaNil) {
  sample.font = nullptr;
  // A nil object under the mask is written as its own name with a single data byte, not as dotted
  // names.
  const auto [struc, data] = TwoStreams(sample, "FONT");
  EXPECT_EQ(N("TSample") + N("Font") + E(1), struc);
  EXPECT_EQ("\x0D", data);
}

TEST_F(NetWriterSample, MaskSelectsTopAndNestedProperties) {
  struct Case {
    const char* mask;
    std::string struc;
  };
  // "NAME,*" yields only the three top-level properties and no Font entries; "!NAME" drops the top
  // Name but keeps Font.Name.
  const Case cases[] = {
      {"FONT.NAME", N("Font.Name")},
      {"FONT", N("Font.Name") + N("Font.Size")},
      {"!NAME", N("Code") + N("Flag") + N("Font.Name") + N("Font.Size")},
      {"NAME,*", N("Code") + N("Name") + N("Flag")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(N("TSample") + c.struc + E(1), TwoStreams(sample, c.mask).first) << c.mask;
}

TEST_F(NetWriterSample, EmptyMaskLeavesStrucSizeZero) {
  // No name matches, so StrucSize is 0 although the class name and end pair still follow;
  // TNetReader(TStream&) reads such a frame as holding no object.
  EXPECT_EQ(Int32LE(0) + N("TSample") + E(1), SingleOutput(sample, ""));
}

TEST(TNetWriter, StrucSizeNeedsTheWriterAtTheStreamEnd) {
  TCustomMemoryStream output;
  output.WriteBuffer("abc", 3);
  output.SetPosition(1);
  // Position 1 of a 3-byte stream is not its end, so construction fails the assertion.
  EXPECT_THROW(TNetWriter(output, "*"), EAssertionFailed);
  // At the end, what stood before stays and StrucSize counts from the writer.
  output.Seek(0, TSeekOrigin::soEnd);
  TSample sample;
  {
    TNetWriter writer(output, "CODE");
    writer.WriteRootObject(sample);
  }
  // StrucSize counts only the class name, Code and the end pair, not the three bytes written
  // before.
  EXPECT_EQ("abc" + Framed(N("TSample") + N("Code") + E(1), std::string("\x02\x00", 2)), Bytes(output));
}

TEST(TNetWriter, PropertyRules) {
  TOddities odd;
  // 1.5 days in milliseconds; the bad enumeration value as its integer; the
  // unstored property and the read-only one left out.
  const auto [struc, data] = TwoStreams(odd, "!FAILING");
  EXPECT_EQ(N("TOddities") + N("When") + N("Shade") + E(1), struc);
  // 1.5 days times 86400000 milliseconds a day is 129600000, written after a type byte.
  EXPECT_EQ("\x04" + Int32LE(129600000) + "\x02\x07", data);
  // Export mode writes what is not stored.
  EXPECT_EQ(N("TOddities") + N("Hidden") + E(1),
            TwoStreams(odd, "HIDDEN", [](TNetWriter& w) { w.ExportMode = true; }).first);
}

TEST(TNetWriter, FailureInsideAPropertyNamesIt) {
  TOddities odd;
  odd.fail = true;
  try {
    TwoStreams(odd, "FAILING");
    FAIL();
  } catch (const eCompRWException& e) {
    // The message names the class and the property; the getter's own text does not appear in it.
    EXPECT_STREQ("Property TOddities.Failing writing", e.what());
  }
}

}  // namespace
}  // namespace qx
