/*
 * Tests the binary value encoding of TWriter and TReader, where each value is a type byte followed
 * by its payload. The tests pin the exact bytes for integers, strings, floats, currencies, dates,
 * sets and variants, then read them back. Reads run both against a memory stream that offers a
 * view and against one that offers none, so the two reading paths must agree. Cut-short and
 * unknown input must raise EReadError without moving past the bytes supplied. Values with no
 * stream form must raise with the stream's error message.
 */
#include "Filer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/text/CodePages.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/Variant.h"

namespace qx {
namespace {

// Builds a byte string from small integers so that tables can spell out exact bytes, including
// values above 127 that are narrowed to char.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

template <class Write>
std::string Written(Write write) {
  TStringStream stream;
  TWriter writer(stream);
  write(writer);
  // The writer is flushed before the stream's data is taken, so bytes the writer still holds are
  // included.
  writer.FlushBuffer();
  return stream.DataString();
}

TEST(TWriterValues, EncodingTable) {
  struct Case {
    const char* what;
    std::function<void(TWriter&)> write;
    std::string bytes;
  };
  const std::string s300(300, 'x');
  // Integers take the narrowest signed width that holds them, little-endian: 127 and -128 fit one
  // byte after 0x02, 128 and -129 need two after 0x03, 32768 needs four after 0x04 and 2^31 eight
  // after 0x13. Strings up to 255 bytes carry a one-byte length after 0x06, and longer ones use
  // 0x0C with a four-byte length (300 = 0x012C gives 2C 01 00 00). U+00E9 is two bytes both as
  // UTF-16 and as UTF-8, and the tie goes to UTF-16 (0x12 with a character count). A date of 1.5
  // days is 129600000 ms = 0x07B98A00, a four-byte integer.
  const Case cases[] = {
      {"-129", [](TWriter& w) { w.WriteInteger(-129); }, Bytes({0x03, 0x7F, 0xFF})},
      {"-128", [](TWriter& w) { w.WriteInteger(-128); }, Bytes({0x02, 0x80})},
      {"127", [](TWriter& w) { w.WriteInteger(127); }, Bytes({0x02, 0x7F})},
      {"128", [](TWriter& w) { w.WriteInteger(128); }, Bytes({0x03, 0x80, 0x00})},
      {"32767", [](TWriter& w) { w.WriteInteger(32767); }, Bytes({0x03, 0xFF, 0x7F})},
      {"32768", [](TWriter& w) { w.WriteInteger(32768); }, Bytes({0x04, 0x00, 0x80, 0x00, 0x00})},
      {"2^31", [](TWriter& w) { w.WriteInteger(int64_t{1} << 31); },
       Bytes({0x13, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})},
      {"255 bytes", [](TWriter& w) { w.WriteString(std::string(255, 'x')); }, "\x06\xFF" + std::string(255, 'x')},
      {"256 bytes", [](TWriter& w) { w.WriteString(std::string(256, 'x')); },
       Bytes({0x0C, 0x00, 0x01, 0x00, 0x00}) + std::string(256, 'x')},
      {"300 bytes", [&](TWriter& w) { w.WriteString(s300); }, Bytes({0x0C, 0x2C, 0x01, 0x00, 0x00}) + s300},
      // Wide text: ASCII is shorter as 8-bit text, two-byte UTF-8 is not,
      // and mixed text is shorter as UTF-8 but not ASCII.
      {"wide ASCII", [](TWriter& w) { w.WriteWideString(u"ab"); }, Bytes({0x06, 0x02, 'a', 'b'})},
      {"wide long ASCII", [&](TWriter& w) { w.WriteWideString(std::u16string(300, u'x')); },
       Bytes({0x0C, 0x2C, 0x01, 0x00, 0x00}) + s300},
      {"wide two-byte", [](TWriter& w) { w.WriteWideString(u"\u00e9"); },
       Bytes({0x12, 0x01, 0x00, 0x00, 0x00, 0xE9, 0x00})},
      {"wide mixed", [](TWriter& w) { w.WriteWideString(u"a\u00e9"); },
       Bytes({0x14, 0x03, 0x00, 0x00, 0x00, 'a', 0xC3, 0xA9})},
      {"wide empty", [](TWriter& w) { w.WriteWideString(u""); }, Bytes({0x12, 0x00, 0x00, 0x00, 0x00})},
      {"1.5 days", [](TWriter& w) { w.WriteInteger(DateTimeToMilliseconds(1.5)); },
       Bytes({0x04, 0x00, 0x8A, 0xB9, 0x07})},
      {"45000 days", [](TWriter& w) { w.WriteInteger(DateTimeToMilliseconds(45000)); },
       Bytes({0x13, 0x00, 0xE0, 0xDB, 0x3E, 0x89, 0x03, 0x00, 0x00})},
      {"single", [](TWriter& w) { w.WriteSingle(1.5f); }, Bytes({0x0F, 0x00, 0x00, 0xC0, 0x3F})},
      {"currency", [](TWriter& w) { w.WriteCurrency(Currency{15000}); },
       Bytes({0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0})},
      {"date", [](TWriter& w) { w.WriteDate(1.5); }, Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"set", [](TWriter& w) { w.WriteSet(std::vector<std::string>{"fsBold", "A"}); },
       Bytes({0x0B, 6, 'f', 's', 'B', 'o', 'l', 'd', 1, 'A', 0})},
  };
  // Each case is written into a fresh stream, so the bytes compared hold that one value alone.
  for (const Case& c : cases) EXPECT_EQ(c.bytes, Written(c.write)) << c.what;
}

// Halves round to the even neighbour, as std::nearbyint does in the default rounding mode: 0.5 ms
// gives 0, 1.5 gives 2, 2.5 gives 2 and -1.5 gives -2.
TEST(TWriterValues, MillisecondsRoundHalfToEven) {
  for (double ms : {0.5, 1.5, 2.5, -0.5, -1.5})
    EXPECT_EQ(std::nearbyint(ms), DateTimeToMilliseconds(ms / 86400000.0)) << ms;
  EXPECT_EQ(2, DateTimeToMilliseconds(2.5 / 86400000.0));
  // 129600000 ms is 1.5 days of 86400000 ms each.
  EXPECT_DOUBLE_EQ(1.5, MillisecondsToDateTime(129600000));
  // Infinity has no millisecond count, so the conversion raises EWriteError.
  EXPECT_THROW(DateTimeToMilliseconds(std::numeric_limits<double>::infinity()), EWriteError);
}

// Doubles are written after type 0x05 as 10-byte extended values: an 8-byte mantissa with its
// leading bit explicit, then 2 bytes of sign and exponent with bias 16383. For 1.0 that is
// mantissa 0x8000000000000000 and exponent 0x3FFF. The smallest subnormal, 2^-1074, comes out
// normalized, with exponent 16383 - 1074 = 0x3BCD.
TEST(TWriterValues, ExtendedBytesAndBack) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string bytes;  // after the type byte
  };
  const Case cases[] = {
      {1.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {-0.0, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})},
      {std::numeric_limits<double>::denorm_min(), Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B})},
      {std::numeric_limits<double>::max(), Bytes({0, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x43})},
      {inf, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F})},
      {-inf, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF})},
      {std::numeric_limits<double>::quiet_NaN(), Bytes({0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F})},
      {-1.0e-310, {}},  // a negative subnormal with many bits: round trip only
  };
  for (const Case& c : cases) {
    const std::string written = Written([&](TWriter& w) { w.WriteFloat(c.value); });
    // Every value, the round-trip-only case included, takes one type byte plus ten.
    ASSERT_EQ(11u, written.size());
    EXPECT_EQ('\x05', written[0]);
    if (!c.bytes.empty()) {
      EXPECT_EQ(c.bytes, written.substr(1)) << c.value;
    }
    TStringStream in(written);
    const double read = TReader(in).ReadFloat();
    // NaN never equals itself, so only its kind is checked; the sign bit check tells -0.0 from
    // 0.0, which compare equal.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(read));
    } else {
      EXPECT_EQ(c.value, read);
      EXPECT_EQ(std::signbit(c.value), std::signbit(read)) << c.value;
    }
  }
  // Beyond the double range an extended value reads as infinity.
  TStringStream huge(Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F - 1}));
  // Exponent 0x7FFE unbiases to 16383, far above the largest double exponent of 1023.
  EXPECT_EQ(inf, TReader(huge).ReadFloat());
}

// One stream holds five numeric forms in a row: a single, a currency of 15000 units of 1/10000 (so
// 1.5), a date, a one-byte 0xFD = -3 and an eight-byte 2^32. ReadFloat converts each to double,
// and it refuses the string type byte 0x06 that follows.
TEST(TReaderValues, FloatReadTakesEveryNumericForm) {
  TStringStream in(Bytes({0x0F, 0x00, 0x00, 0xC0, 0x3F, 0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0,
                          0, 0xF8, 0x3F, 0x02, 0xFD, 0x13, 0, 0, 0, 0, 1, 0, 0, 0, 0x06}));
  TReader reader(in);
  EXPECT_EQ(1.5, reader.ReadFloat());
  EXPECT_EQ(1.5, reader.ReadFloat());
  EXPECT_EQ(1.5, reader.ReadFloat());
  EXPECT_EQ(-3.0, reader.ReadFloat());
  EXPECT_EQ(4294967296.0, reader.ReadFloat());
  EXPECT_THROW(reader.ReadFloat(), EReadError);  // a string is no float
}

TEST(TReaderValues, StringsAndSetsReadBack) {
  // "a" plus U+0416 is four bytes as UTF-16 but three as UTF-8, so both copies are written as
  // UTF-8 (0x14).
  TStringStream in(Written([](TWriter& w) {
    w.WriteWideString(u"a\u0416");
    w.WriteWideString(u"a\u0416");
    w.WriteSet(std::vector<std::string>{"X", "Y"});
  }));
  TReader reader(in);
  EXPECT_EQ(u"a\u0416", reader.ReadWideString());
  // UTF-8 text read into an 8-bit string takes the ANSI code page's form.
  SetAnsiCodePage(1251);
  // Under code page 1251 the letter U+0416 is the single byte 0xC6.
  const std::string ansi = reader.ReadString();
  // The code page is set back to UTF-8 right after the read, so later reads use UTF-8 again.
  SetAnsiCodePage(CP_UTF8);
  EXPECT_EQ("a\xC6", ansi);
  EXPECT_EQ((std::vector<std::string>{"X", "Y"}), reader.ReadSet());
}

// A stream that lends no memory view: the reader takes its values by calls.
class TViewlessStream : public TStringStream {
 public:
  using TStringStream::TStringStream;
  TMemoryView MemoryView() override { return {}; }
};

// Integers of every width at their edges, and values cut short, read alike
// from a stream in memory (through its view) and from one without a view.
TEST(TReaderValues, IntegersAndStringsReadAlikeWithAndWithoutAView) {
  // Each width's bounds and the values one past them are listed, so every switch between the 1-,
  // 2-, 4- and 8-byte forms is crossed in both directions.
  const int64_t integers[] = {0, -1, 127, -128, 128, -129, 32767, -32768, 32768, -32769,
                              INT32_MAX, INT32_MIN, int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1,
                              INT64_MAX, INT64_MIN};
  const std::string bytes = Written([&](TWriter& w) {
    for (const int64_t value : integers) w.WriteInteger(value);
    w.WriteString("abc");
  });
  TStringStream memory(bytes);
  TViewlessStream calls(bytes);
  for (TStream* in : {static_cast<TStream*>(&memory), static_cast<TStream*>(&calls)}) {
    TReader reader(*in);
    for (const int64_t value : integers) EXPECT_EQ(value, reader.ReadInt64());
    EXPECT_EQ("abc", reader.ReadString());
    // Reading everything must leave the position exactly at the end, with no byte skipped or read
    // ahead.
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), in->GetPosition());
    // "abc" was written as 0x06, 3 and three bytes, five in all, so stepping back five lands on
    // its type byte.
    in->SetPosition(in->GetPosition() - 5);  // the string again, into a string of the caller's
    std::string into = "a longer text that the string replaces";
    // ReadStringInto replaces the whole content of the target, not only its first bytes.
    reader.ReadStringInto(into);
    EXPECT_EQ("abc", into);
  }
  // Each input is cut short: a four-byte integer with three bytes, an eight-byte integer with
  // seven, and a string of length 3 with one character.
  for (const std::string& cut : {Bytes({0x04, 1, 2, 3}), Bytes({0x13, 1, 2, 3, 4, 5, 6, 7}), Bytes({0x06, 3, 'a'})}) {
    TStringStream shortMemory(cut);
    TViewlessStream shortCalls(cut);
    EXPECT_THROW(TReader(shortMemory).ReadString(), EReadError);
    EXPECT_THROW(TReader(shortCalls).ReadString(), EReadError);
    std::string kept = "kept";
    // Rewound because the failed read above may have moved the position.
    shortMemory.SetPosition(0);
    EXPECT_THROW(TReader(shortMemory).ReadStringInto(kept), EReadError);
    // A failed ReadStringInto leaves the caller's string as it was.
    EXPECT_EQ("kept", kept);
    // The string input is left out here, as it holds no integer.
    if (cut[0] != 0x06) {
      TStringStream again(cut);
      EXPECT_THROW(TReader(again).ReadInt64(), EReadError);
    }
  }
}

// Lists (0x01) end at a 0x00 byte and may nest, a set ends at an empty name, and 0x0A, 0x0C, 0x12
// and 0x14 carry four-byte lengths, 0x12 counting two-byte characters.
TEST(TReaderValues, SkipPassesEveryWidth) {
  const std::string cases[] = {
      Bytes({0x00}), Bytes({0x08}), Bytes({0x09}), Bytes({0x0D}),
      Bytes({0x02, 1}), Bytes({0x03, 1, 2}), Bytes({0x04, 1, 2, 3, 4}),
      Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}),
      Bytes({0x06, 2, 'a', 'b'}), Bytes({0x07, 1, 'X'}),
      Bytes({0x0A, 2, 0, 0, 0, 7, 7}), Bytes({0x0C, 1, 0, 0, 0, 'a'}), Bytes({0x14, 1, 0, 0, 0, 'a'}),
      Bytes({0x12, 2, 0, 0, 0, 'a', 0, 'b', 0}),
      Bytes({0x0B, 1, 'A', 2, 'B', 'C', 0}),
      Bytes({0x0F, 1, 2, 3, 4}), Bytes({0x10, 1, 2, 3, 4, 5, 6, 7, 8}), Bytes({0x11, 1, 2, 3, 4, 5, 6, 7, 8}),
      Bytes({0x13, 1, 2, 3, 4, 5, 6, 7, 8}),
      Bytes({0x01, 0x02, 5, 0x06, 1, 'a', 0x01, 0x09, 0x00, 0x00}),
      // Two items, the first with an index: (name, value) pairs to vaNull.
      Bytes({0x0E, 0x02, 0, 0x01, 1, 'A', 0x02, 1, 0x00, 0x01, 0x00, 0x00}),
      Bytes({0x82, 1}),  // bit 7 of the type byte is ignored
  };
  for (const std::string& value : cases) {
    // A trailing 0x2A byte follows each value, so the skip must stop exactly at the value's end
    // and never take the next byte.
    TStringStream in(value + "\x2A");
    TViewlessStream calls(value + "\x2A");
    for (TStream* stream : {static_cast<TStream*>(&in), static_cast<TStream*>(&calls)}) {
      TReader reader(*stream);
      reader.SkipValue();
      EXPECT_EQ(static_cast<int64_t>(value.size()), stream->GetPosition()) << ::testing::PrintToString(value);
    }
  }
  // A type byte the reader does not know has no width to skip, so it raises.
  TStringStream unknown(Bytes({0x15}));
  EXPECT_THROW(TReader(unknown).SkipValue(), EReadError);
}

TEST(TReaderValues, CutValuesRaiseWithoutReadingPastTheEnd) {
  const std::string values[] = {
      Bytes({0x03, 1, 2}), Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}), Bytes({0x06, 2, 'a', 'b'}),
      Bytes({0x0C, 1, 0, 0, 0, 'a'}), Bytes({0x12, 1, 0, 0, 0, 'a', 0}), Bytes({0x14, 1, 0, 0, 0, 'a'}),
      Bytes({0x10, 1, 2, 3, 4, 5, 6, 7, 8}), Bytes({0x0B, 1, 'A', 0}), Bytes({0x01, 0x02, 5, 0x00}),
  };
  const std::function<void(TReader&)> reads[] = {
      [](TReader& r) { r.SkipValue(); },
      [](TReader& r) { r.ReadVariant(); },
  };
  for (const std::string& value : values) {
    // Every proper prefix of each value is tried, from the type byte alone up to one byte short.
    for (size_t cut = 1; cut < value.size(); ++cut) {
      for (const auto& read : reads) {
        TStringStream in(value.substr(0, cut));
        TReader reader(in);
        EXPECT_THROW(read(reader), EReadError) << ::testing::PrintToString(value) << " cut at " << cut;
        // Even when raising, the reader must not have moved the position beyond the bytes
        // supplied.
        EXPECT_LE(in.GetPosition(), static_cast<int64_t>(cut));
      }
    }
  }
}

// Variants are written in the narrowest form and read back as the type that form gives. An int32
// of -5 fits one byte and returns as int16, while a uint8 of 5 returns as uint8. An ASCII wide
// string is written as 8-bit text and returns as a plain string. The int64 and uint16 values are
// written as decimal text and return as strings.
TEST(TWriterValues, VariantsBothWays) {
  struct Case {
    const char* what;
    Variant written;
    std::string bytes;
    Variant read;
  };
  const Case cases[] = {
      {"empty", Variant(), Bytes({0x0D}), Variant()},
      {"null", Variant::Null(), Bytes({0x00}), Variant::Null()},
      {"small byte", Variant(uint8_t{5}), Bytes({0x02, 5}), Variant(uint8_t{5})},
      {"negative", Variant(int32_t{-5}), Bytes({0x02, 0xFB}), Variant(int16_t{-5})},
      {"smallint", Variant(int16_t{300}), Bytes({0x03, 0x2C, 0x01}), Variant(int16_t{300})},
      {"integer", Variant(int32_t{70000}), Bytes({0x04, 0x70, 0x11, 0x01, 0x00}), Variant(int32_t{70000})},
      {"single", Variant(1.5f), Bytes({0x0F, 0x00, 0x00, 0xC0, 0x3F}), Variant(1.5f)},
      {"double", Variant(1.0), Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}), Variant(1.0)},
      {"currency", Variant(Currency{15000}), Bytes({0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0}),
       Variant(Currency{15000})},
      {"date", Variant::FromDate(1.5), Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), Variant::FromDate(1.5)},
      {"ole string", Variant(u"a\u00e9"), Bytes({0x14, 3, 0, 0, 0, 'a', 0xC3, 0xA9}), Variant(u"a\u00e9")},
      {"wide ole string", Variant(u"\u00e9"), Bytes({0x12, 1, 0, 0, 0, 0xE9, 0}), Variant(u"\u00e9")},
      {"ascii ole string", Variant(u"ab"), Bytes({0x06, 2, 'a', 'b'}), Variant("ab")},
      {"string", Variant("ab"), Bytes({0x06, 2, 'a', 'b'}), Variant("ab")},
      {"boolean", Variant(true), Bytes({0x09}), Variant(true)},
      {"int64 as text", Variant(int64_t{7}), Bytes({0x06, 1, '7'}), Variant("7")},
      {"word as text", Variant(uint16_t{9}), Bytes({0x06, 1, '9'}), Variant("9")},
  };
  for (const Case& c : cases) {
    const std::string written = Written([&](TWriter& w) { w.WriteVariant(c.written); });
    EXPECT_EQ(c.bytes, written) << c.what;
    TStringStream in(written);
    const Variant read = TReader(in).ReadVariant();
    // The type is checked on its own, since values of different types may still compare equal.
    EXPECT_EQ(c.read.VarType(), read.VarType()) << c.what;
    EXPECT_TRUE(c.read == read) << c.what;
  }
}

// Arrays and interfaces have no stream form, so writing them raises EWriteError. On reading, an
// eight-byte integer (0x13) and a 0x07 value raise EReadError, and both messages are checked.
TEST(TWriterValues, VariantsWithoutAStreamFormFail) {
  for (const Variant& value : {Variant::ArrayOf({Variant(1)}), Variant::FromInterface(nullptr)}) {
    TStringStream out;
    TWriter writer(out);
    try {
      writer.WriteVariant(value);
      // Reached only when no exception came, which marks the case failed.
      ADD_FAILURE();
    } catch (const EWriteError& e) {
      EXPECT_EQ("Stream write error", e.Message());
    }
  }
  for (const std::string& bytes : {Bytes({0x13, 1, 0, 0, 0, 0, 0, 0, 0}), Bytes({0x07, 1, 'X'})}) {
    TStringStream in(bytes);
    try {
      TReader(in).ReadVariant();
      ADD_FAILURE();
    } catch (const EReadError& e) {
      EXPECT_EQ("Stream read error", e.Message());
    }
  }
}

}  // namespace
}  // namespace qx
