// The message codec: every character of the GSM 03.38 tables, Latin-1 and
// UCS-2, the lengths at which a text needs parts and where parts end,
// templates, and every start-up refusal of the sms section.
#include "internal/infrastructure/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace smpp {
namespace {

// The default alphabet in septet order, 0x00..0x7F; 0x1B (the escape) is
// written as a space and skipped.
const char* const kBasicRows[] = {
    "@£$¥èéùìòÇ\nØø\rÅå", "Δ_ΦΓΛΩΠΨΣΘΞ ÆæßÉ", " !\"#¤%&'()*+,-./",
    "0123456789:;<=>?",   "¡ABCDEFGHIJKLMNO", "PQRSTUVWXYZÄÖÑÜ§",
    "¿abcdefghijklmno",   "pqrstuvwxyzäöñüà",
};

// The characters of one UTF-8 string, each as its own string.
std::vector<std::string> Chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string Hex(const std::string& octets) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : octets) {
    auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(GSMTest, EveryBasicCharacterIsItsSeptet) {
  int septet = 0;
  std::string all_septets, all_text;
  for (const char* row : kBasicRows) {
    for (const std::string& ch : Chars(row)) {
      if (septet != 0x1B) {
        errors::Result<std::string> got = EncodeGSM(ch);
        ASSERT_TRUE(got.ok()) << ch << ": " << got.error().text();
        EXPECT_EQ(*got, std::string(1, static_cast<char>(septet))) << ch;
        all_septets.push_back(static_cast<char>(septet));
        all_text += ch;
      }
      ++septet;
    }
  }
  ASSERT_EQ(septet, 128);
  EXPECT_EQ(DecodeGSM(all_septets), all_text);
}

TEST(GSMTest, ExtensionCharactersAreEscaped) {
  struct {
    const char* ch;
    const char* septets;
  } cases[] = {
      {"\f", "1b 0a"}, {"^", "1b 14"}, {"{", "1b 28"}, {"}", "1b 29"},
      {"\\", "1b 2f"}, {"[", "1b 3c"}, {"~", "1b 3d"}, {"]", "1b 3e"},
      {"|", "1b 40"},  {"€", "1b 65"},
  };
  for (const auto& c : cases) {
    errors::Result<std::string> got = EncodeGSM(c.ch);
    ASSERT_TRUE(got.ok()) << c.ch;
    EXPECT_EQ(Hex(*got), c.septets) << c.ch;
    EXPECT_EQ(DecodeGSM(*got), c.ch);
  }
  // An escape before a code the table lacks shows the basic character.
  EXPECT_EQ(DecodeGSM("\x1b"
                      "A"),
            "A");
}

TEST(GSMTest, CharactersWithoutAForm) {
  for (const char* ch : {"`", "ç", "á", "Ж", "\t", "\xc2\xa0", "😀", "ª"}) {
    errors::Result<std::string> got = EncodeGSM(std::string("ok ") + ch);
    ASSERT_FALSE(got.ok()) << ch;
  }
  EXPECT_EQ(EncodeGSM("ab`").error().text(),
            "\"`\" (U+0060) has no form in the gsm coding");
  EXPECT_EQ(EncodeGSM("a\xff").error().text(), "not valid UTF-8 at byte 1");
}

TEST(Latin1AndUCS2Test, Encodings) {
  EXPECT_EQ(Hex(*EncodeLatin1("aé\xc3\xbf")), "61 e9 ff");
  EXPECT_EQ(EncodeLatin1("5 €").error().text(),
            "\"€\" (U+20AC) has no form in the latin1 coding");
  EXPECT_EQ(DecodeLatin1("a\xe9"), "aé");
  // Outside the basic plane: a surrogate pair.
  EXPECT_EQ(Hex(*EncodeUCS2("aЖ😀")), "00 61 04 16 d8 3d de 00");
  EXPECT_EQ(DecodeUCS2(*EncodeUCS2("aЖ😀€")), "aЖ😀€");
  // A lone surrogate and an odd last octet show the replacement character.
  EXPECT_EQ(DecodeUCS2(std::string("\xd8\x3d\x00\x61\x00", 5)), "�a�");
  EXPECT_EQ(DecodeText(kDataCodingUCS2, std::string("\x04\x16", 2)), "Ж");
  EXPECT_EQ(DecodeText(kDataCodingLatin1, "\xe9"), "é");
  EXPECT_EQ(DecodeText(kDataCodingDefault, "\x05"), "é");
}

std::string Times(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The sizes of the parts of text in its coding (septets or octets).
std::vector<size_t> PartSizes(Coding coding, const std::string& text) {
  errors::Result<std::string> encoded = Encode(coding, text);
  EXPECT_TRUE(encoded.ok()) << text;
  std::vector<std::string> parts = SplitParts(coding, *encoded);
  std::string joined;
  std::vector<size_t> sizes;
  for (const std::string& p : parts) {
    joined += p;
    sizes.push_back(p.size());
  }
  EXPECT_EQ(joined, *encoded);
  return sizes;
}

TEST(SplitTest, LengthsAndBoundaries) {
  using V = std::vector<size_t>;
  const std::string a = "a", zhe = "Ж", euro = "€", smile = "😀";
  struct {
    const char* name;
    Coding coding;
    std::string text;
    V sizes;
  } cases[] = {
      {"159 septets", Coding::kGSM, Times(a, 159), V{159}},
      {"160 septets", Coding::kGSM, Times(a, 160), V{160}},
      {"161 septets", Coding::kGSM, Times(a, 161), V{153, 8}},
      {"159 with a last escape pair", Coding::kGSM, Times(a, 157) + euro,
       V{159}},
      {"160 with a last escape pair", Coding::kGSM, Times(a, 158) + euro,
       V{160}},
      {"161 with a last escape pair", Coding::kGSM, Times(a, 159) + euro,
       V{153, 8}},
      // The escape would be the 153rd septet: the pair opens the second part.
      {"escape pair across 153", Coding::kGSM,
       Times(a, 152) + euro + Times(a, 10), V{152, 12}},
      {"escape pair just inside 153", Coding::kGSM,
       Times(a, 151) + euro + Times(a, 10), V{153, 10}},
      {"three parts", Coding::kGSM, Times(a, 307), V{153, 153, 1}},
      {"69 units", Coding::kUCS2, Times(zhe, 69), V{138}},
      {"70 units", Coding::kUCS2, Times(zhe, 70), V{140}},
      {"71 units", Coding::kUCS2, Times(zhe, 71), V{134, 8}},
      {"69 with a last surrogate pair", Coding::kUCS2, Times(zhe, 67) + smile,
       V{138}},
      {"70 with a last surrogate pair", Coding::kUCS2, Times(zhe, 68) + smile,
       V{140}},
      {"71 with a last surrogate pair", Coding::kUCS2, Times(zhe, 69) + smile,
       V{134, 8}},
      // The high surrogate would be the 67th unit: the pair opens the second
      // part.
      {"surrogate pair across 67", Coding::kUCS2,
       Times(zhe, 66) + smile + Times(zhe, 3), V{132, 10}},
      {"surrogate pair just inside 67", Coding::kUCS2,
       Times(zhe, 65) + smile + Times(zhe, 4), V{134, 8}},
      {"140 Latin-1", Coding::kLatin1, Times("é", 140), V{140}},
      {"141 Latin-1", Coding::kLatin1, Times("é", 141), V{134, 7}},
      {"empty", Coding::kGSM, "", V{0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartSizes(c.coding, c.text), c.sizes) << c.name;
  }
}

TEST(SplitTest, PartHeader) {
  EXPECT_EQ(Hex(PartHeader(0xAB, 3, 2)), "05 00 03 ab 03 02");
}

TEST(TemplateTest, RenderAndRefusals) {
  errors::Result<Template> t =
      Template::Parse("{{{code}}} {brand}: {code}, {minutes} min {{x}}");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->Render("123456", "Acme", "5"),
            "{123456} Acme: 123456, 5 min {x}");
  struct {
    const char* text;
    const char* error;
  } refusals[] = {
      {"{code} {name}", "unknown placeholder {name}"},
      {"{code} {Code}", "unknown placeholder {Code}"},
      {"{code} {", "{ without its closing }"},
      {"{code} }", "} without its opening {"},
      {"{code}}", "} without its opening {"},
      {"{brand} {{code}}", "no {code} placeholder"},
      {"", "no {code} placeholder"},
  };
  for (const auto& r : refusals) {
    errors::Result<Template> got = Template::Parse(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().text(), r.error) << r.text;
  }
}

// A section as config::Normalize leaves it.
config::SMS Section(std::string tmpl) {
  config::SMS s;
  s.Template = std::move(tmpl);
  s.Coding = "auto";
  s.Long = "udh";
  s.MaxParts = 4;
  return s;
}

// Section(tmpl) as change leaves it.
template <typename Change>
config::SMS With(std::string tmpl, Change change) {
  config::SMS s = Section(std::move(tmpl));
  change(s);
  return s;
}

TEST(MessagesTest, EveryStartUpRefusal) {
  using S = config::SMS;
  struct {
    const char* name;
    config::SMS sms;
    const char* error;
  } cases[] = {
      {"no code", Section("Your code"), "sms.template: no {code} placeholder"},
      {"unknown placeholder",
       With("{code}",
            [](S& s) {
              s.Templates = {{"fr", "{code} {marque}"}};
            }),
       "sms.templates.fr: unknown placeholder {marque}"},
      {"stray brace", Section("{code} }"),
       "sms.template: } without its opening {"},
      {"app hash length",
       With("{code}", [](S& s) { s.AppHash = "FA+9qCX9VS"; }),
       "sms.app_hash: must be 11 characters of A-Z, a-z, 0-9, + and /"},
      {"app hash alphabet",
       With("{code}", [](S& s) { s.AppHash = "FA+9qCX9VS-"; }),
       "sms.app_hash: must be 11 characters of A-Z, a-z, 0-9, + and /"},
      {"prefix without template",
       With("{code}",
            [](S& s) {
              s.Templates = {{"fr", "{code}"}};
              s.LocaleByPrefix = {{"+33", "fr"}, {"+7", "ru"}};
            }),
       "sms.locale_by_prefix.+7: locale ru has no template in sms.templates"},
      {"forced gsm", With("{code} — код", [](S& s) { s.Coding = "gsm"; }),
       "sms.template: \"—\" (U+2014) has no form in the gsm coding"},
      {"forced latin1",
       With("{code}",
            [](S& s) {
              s.Templates = {{"de", "{code} kostet 0 €"}};
              s.Coding = "latin1";
            }),
       "sms.templates.de: \"€\" (U+20AC) has no form in the latin1 coding"},
      {"too many parts", Section("{code}" + Times("Ж", 280)),
       "sms.template: needs 5 parts, more than sms.max_parts (4)"},
      {"brand and domain count",
       With("{code} {brand}" + Times("a", 140),
            [](S& s) {
              s.MaxParts = 1;
              s.Brand = "Acme";
              s.Domain = "example.com";
            }),
       "sms.template: needs 2 parts, more than sms.max_parts (1)"},
      {"coding", With("{code}", [](S& s) { s.Coding = "utf8"; }),
       "sms.coding: must be auto, gsm, latin1 or ucs2"},
      {"long", With("{code}", [](S& s) { s.Long = "split"; }),
       "sms.long: must be udh or payload"},
  };
  for (const auto& c : cases) {
    errors::Result<Messages> got = Messages::New(c.sms, 5);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

TEST(MessagesTest, CodingPartsAndLines) {
  config::SMS s =
      Section("{code} is your {brand} code. It expires in {minutes} minutes.");
  s.Brand = "Acme";
  s.Templates = {{"ru", "{code} — ваш код {brand}."},
                 {"long", "{code} " + Times("Ж", 60)},
                 {"de", "{code} [{brand}]"}};
  s.AppHash = "FA+9qCX9VSu";
  s.Domain = "example.com";
  errors::Result<Messages> m = Messages::New(s, 5);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Describe(),
            (std::vector<std::string>{
                "SMS template sms.template: gsm (data_coding 0), 1 part",
                "SMS template sms.templates.ru: ucs2 (data_coding 8), 1 part",
                "SMS template sms.templates.long: ucs2 (data_coding 8), 2 "
                "parts",
                "SMS template sms.templates.de: gsm (data_coding 0), 1 part",
            }));
  EXPECT_TRUE(m->HasLocale("ru"));
  EXPECT_FALSE(m->HasLocale("fr"));
  EXPECT_FALSE(m->HasLocale(""));

  Message en = m->Render("", "123456");
  EXPECT_EQ(en.data_coding, kDataCodingDefault);
  ASSERT_EQ(en.parts.size(), 1u);
  EXPECT_EQ(DecodeGSM(en.parts[0]),
            "123456 is your Acme code. It expires in 5 minutes.\n"
            "FA+9qCX9VSu\n@example.com #123456");
  // An unknown locale is the default template.
  EXPECT_EQ(m->Render("fr", "123456").encoded, en.encoded);

  Message ru = m->Render("ru", "654321");
  EXPECT_EQ(ru.data_coding, kDataCodingUCS2);
  EXPECT_EQ(DecodeUCS2(ru.encoded),
            "654321 — ваш код Acme.\nFA+9qCX9VSu\n@example.com #654321");
  EXPECT_EQ(m->Render("long", "000000").parts.size(), 2u);
  EXPECT_EQ(Hex(m->Render("de", "1").parts[0].substr(0, 5)), "31 20 1b 3c 41");

  // Forced codings and payload.
  config::SMS forced = Section("{code} é");
  forced.Templates = {{"long", "{code} " + Times("é", 70)}};
  forced.Coding = "ucs2";
  forced.Long = "payload";
  errors::Result<Messages> f = Messages::New(forced, 5);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Describe(),
            (std::vector<std::string>{
                "SMS template sms.template: ucs2 (data_coding 8), 1 part",
                "SMS template sms.templates.long: ucs2 (data_coding 8), 2 "
                "parts, sent as message_payload"}));
  EXPECT_TRUE(f->Render("", "1").payload);
  forced.Templates.clear();
  forced.Coding = "latin1";
  f = Messages::New(forced, 5);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Hex(f->Render("", "1").encoded), "31 20 e9");
}

}  // namespace
}  // namespace smpp
