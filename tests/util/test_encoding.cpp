// Base64, hexadecimal, escape reversal and the small JSON text helpers.
#include <gtest/gtest.h>

#include <vector>

#include <string>

#include "util/Tool.h"

namespace {

std::string take(char* text) {
  std::string out = text != nullptr ? text : "<null>";
  freeMem(text);
  return out;
}

TEST(Base64, EncodeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {"0", "MA=="}, {"1.0.23.0510", "MS4wLjIzLjA1MTA="}, {"\xff\xfe", "//4="},
  };
  for (const auto& c : cases) EXPECT_EQ(take(Base64Encode(c.first)), c.second) << c.first;
  EXPECT_EQ(Base64Encode(nullptr), nullptr);
  const unsigned char bytes[] = {0x00, 0xFB, 0xFF};
  EXPECT_EQ(take(Base64EncodeBytes(bytes, 3)), "APv/");
  EXPECT_EQ(take(Base64EncodeBytes(bytes, 0)), "");
}

TEST(Base64, DecodeStopsAtFirstForeignCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"YWJj", "abc"},  {"YWJ%3D", "ab"},  {"YW Jj", "a"},     {"YQ==", "a"},
      {"YWI=", "ab"},   {"YWJjZA", "abcd"}, {"Y", ""},          {"", ""},
      {"YWJj=YWJj", "abc"}, {"YW-J", "a"},  {"YW_J", "a"},      {"%2F%2F4%3D", "\xff\xfe"},
      {"YW%2b", "a"},  // escapes are recognised in capitals only
  };
  for (const auto& c : cases) EXPECT_EQ(take(Base64Decode(c.first)), c.second) << c.first;
  EXPECT_EQ(Base64Decode(nullptr), nullptr);
}

TEST(Base64, RoundTripOfEveryByteValue) {
  std::string all;
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 17) {
    std::string part = all.substr(0, n);
    char* encoded = Base64Encode(part.c_str());
    EXPECT_EQ(take(Base64Decode(encoded)), part);
    freeMem(encoded);
  }
}

TEST(Base64, Lengths) {
  EXPECT_EQ(Base64encode_len(3), 5);
  EXPECT_EQ(Base64encode_len(0), 1);
  EXPECT_EQ(Base64encode_len(4), 9);
  EXPECT_EQ(Base64encode_len(-1), 0);
  EXPECT_EQ(Base64decode_len("YWJj"), 4);
  EXPECT_EQ(Base64decode_len("YWJ="), 4);
  EXPECT_EQ(Base64decode_len("YW"), 4);
  EXPECT_EQ(Base64decode_len(""), 1);
  EXPECT_EQ(Base64decode_len(nullptr), 0);
}

TEST(Base64DecodeFix, ReversesOnlyTheListedEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\rb\\nc\\td", "a\rb\nc\td"},
      {"\\u000f\\u000e\\u001b", "\x0f\x0e\x1b"},
      {"say \\\"hi\\\"", "say \"hi\""},
      {"back\\\\slash", "back\\\\slash"},
      {"x\\\\n", "x\\\n"},  // steps run one after another
      {"\\u0041\\/", "\\u0041\\/"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(Base64DecodeFix(c.first)), c.second) << c.first;
  EXPECT_EQ(Base64DecodeFix(nullptr), nullptr);
}

TEST(Hex, EncodeAndDecode) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(take(HexEncode(bytes, 2)), "0AFF");
  EXPECT_EQ(take(HexEncode(bytes, 0)), "");
  EXPECT_EQ(HexEncode(nullptr, 2), nullptr);

  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"0aFf", std::string("\x0a\xff", 2)},
      {"abc", std::string("\xab", 1)},
      {"zz", std::string("\0", 1)},
      {"", std::string()},
  };
  for (const Case& c : cases) {
    unsigned char* out = HexDecode(c.text);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
    EXPECT_EQ(out[c.bytes.size()], 0) << c.text;
    freeMem(out);
  }
  EXPECT_EQ(HexDecode(nullptr), nullptr);
}

TEST(JsonText, BuildByHand) {
  char* json = oneJSON(int32_t{0});
  EXPECT_STREQ(json, "{\"result\":\"MA==\"");
  finalJSON(&json);
  EXPECT_EQ(take(json), "{\"result\":\"MA==\"}");

  char* a = addJSON(nullptr, "k", "v");
  char* b = addJSON(a, "e", "");
  char* c = addJSON(b, "n", int32_t{7});
  EXPECT_STREQ(a, "{\"k\":\"dg==\"");
  EXPECT_STREQ(b, "{\"k\":\"dg==\",\"e\":\"\"");
  finalJSON(&c);
  EXPECT_EQ(take(c), "{\"k\":\"dg==\",\"e\":\"\",\"n\":\"Nw==\"}");
  freeMem(a);
  freeMem(b);
  EXPECT_EQ(take(addJSON("", "k", nullptr)), "{\"k\":\"\"");
  EXPECT_EQ(take(oneJSON("abc")), "{\"result\":\"YWJj\"");
  EXPECT_EQ(addJSON("x", nullptr, "v"), nullptr);
  finalJSON(nullptr);

  EXPECT_EQ(take(getCustomJson("Echo")), "{\"functionname\":\"Echo\"}");
  EXPECT_EQ(take(getCustomJson(std::string(600, 'f').c_str())).size(), 511u);
  EXPECT_EQ(getCustomJson(nullptr), nullptr);
}

TEST(JsonText, ReadOneValue) {
  const char* json = "{\"result\":\"MA==\",\"Flag\":\"TRUE\",\"n\":\"42x\",\"q\":\"a\\\"b\",\"\":\"skip\"}";
  EXPECT_EQ(take(getJsonCharValue(json, "RESULT")), "MA==");
  EXPECT_EQ(take(getJsonCharValue(json, "q")), "a\"b");
  EXPECT_EQ(getJsonCharValue(json, "missing"), nullptr);
  EXPECT_EQ(getJsonCharValue("{}", "a"), nullptr);
  EXPECT_EQ(getJsonCharValue("{\"a\"", "a"), nullptr);  // key as last token: no value
  EXPECT_EQ(getJsonCharValue("not json {", "a"), nullptr);
  EXPECT_EQ(getJsonCharValue(nullptr, "a"), nullptr);
  EXPECT_TRUE(getJsonBoolValue(json, "flag"));
  EXPECT_FALSE(getJsonBoolValue(json, "result"));
  EXPECT_FALSE(getJsonBoolValue(json, "missing"));
  EXPECT_EQ(getJsonLongValue(json, "N"), 42);
  EXPECT_EQ(getJsonLongValue(json, "missing"), 0);

  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":\"v\",";
  many += "\"last\":\"x\"}";
  EXPECT_EQ(getJsonCharValue(many.c_str(), "k0"), nullptr);  // over 64 tokens
}

// A PEM block's body as bytes, line breaks skipped, into a caller's buffer (key material is
// never allocated by it).
TEST(PemDecode, BodyBytesOrNothing) {
  const char pem[] = "-----BEGIN PRIVATE KEY-----\nAAEC\r\nA/8=\n-----END PRIVATE KEY-----\n";
  unsigned char out[8] = {0};
  ASSERT_EQ(PemDecode(pem, out, sizeof out), 5u);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 5), (std::vector<unsigned char>{0, 1, 2, 3, 0xFF}));
  struct Case {
    const char* name;
    const char* text;
    size_t capacity;
  };
  const Case cases[] = {
      {"no block", "AAECA/8=\n", 8},
      {"a character outside the alphabet", "-----BEGIN X-----\nAA*C\n-----END X-----\n", 8},
      {"too small a buffer", pem, 4},
      {"no line after the header", "-----BEGIN X-----", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(PemDecode(c.text, out, c.capacity), 0u) << c.name;
  EXPECT_EQ(PemDecode(nullptr, out, 8), 0u);
}

}  // namespace
