// The message codec: what a texted code reads like on the phone. Templates
// with their placeholders, the three codings a short message is sent in
// (the GSM 03.38 default alphabet, Latin-1, UCS-2) and the splitting of a
// long text into the parts of a concatenated message.
//
// GSM 03.38 text is carried unpacked, one septet per octet, as data_coding
// 0; a character of the extension table is the escape 0x1B followed by its
// code, and counts two septets. Latin-1 is data_coding 3, one octet a
// character. UCS-2 is data_coding 8, big-endian 16-bit units, a character
// outside the basic plane being a surrogate pair (two units).
//
// One message holds 160 septets, 140 Latin-1 octets or 70 UCS-2 units. A
// longer text goes in parts of 153 septets, 134 octets or 67 units (the
// 6-octet header `05 00 03 ref total index` takes the rest), and a part
// never ends between an escape and its code or between the two units of a
// surrogate pair.
//
// Everything here is a plain value or a pure function; a Messages is built
// once at start-up and read by any number of threads at once.
#ifndef LARKSPUR_INTERNAL_INFRASTRUCTURE_MESSAGE_H_
#define LARKSPUR_INTERNAL_INFRASTRUCTURE_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "pkg/errors/errors.h"

namespace smpp {

enum class Coding { kGSM, kLatin1, kUCS2 };

inline constexpr uint8_t kDataCodingDefault = 0;  // GSM 03.38
inline constexpr uint8_t kDataCodingLatin1 = 3;
inline constexpr uint8_t kDataCodingUCS2 = 8;
// esm_class with a user data header in short_message.
inline constexpr uint8_t kEsmClassUDHI = 0x40;
// The TLV that carries a whole text in place of short_message.
inline constexpr uint16_t kTagMessagePayload = 0x0424;

// The data_coding of a coding, and its name as sms.coding writes it
// ("gsm", "latin1", "ucs2").
uint8_t DataCoding(Coding coding);
std::string_view CodingName(Coding coding);

// UTF-8 text to GSM 03.38 septets (unpacked, extension characters escaped).
// Fails with `"€" (U+20AC) has no form in the gsm coding` for the first
// character outside both tables, or "not valid UTF-8 at byte N".
errors::Result<std::string> EncodeGSM(std::string_view utf8);
// UTF-8 to Latin-1 (U+0000..U+00FF); fails as EncodeGSM does.
errors::Result<std::string> EncodeLatin1(std::string_view utf8);
// UTF-8 to UCS-2 big-endian with surrogate pairs; fails only on text that
// is not valid UTF-8.
errors::Result<std::string> EncodeUCS2(std::string_view utf8);
// UTF-8 text in the given coding.
errors::Result<std::string> Encode(Coding coding, std::string_view utf8);

// The reverse, to UTF-8, as a phone shows the text: an octet above 0x7F
// (no septet) is kept as it is, an escape before a code the extension table
// lacks shows the basic character, a lone surrogate or an odd last octet of
// UCS-2 shows U+FFFD.
std::string DecodeGSM(std::string_view septets);
std::string DecodeLatin1(std::string_view octets);
std::string DecodeUCS2(std::string_view octets);
// By data_coding: 8 is UCS-2, 3 is Latin-1, anything else GSM 03.38.
std::string DecodeText(uint8_t data_coding, std::string_view octets);

// Encoded text cut into what each submit_sm carries, without headers: one
// element when the text fits one message (an empty text is one empty
// part), else parts of the sizes above.
std::vector<std::string> SplitParts(Coding coding, std::string_view encoded);

// The 6-octet user data header of part `index` (1-based) of `total`.
std::string PartHeader(uint8_t reference, uint8_t total, uint8_t index);

// A template: literal text and the placeholders {code}, {brand} and
// {minutes}; "{{" and "}}" stand for one brace.
class Template {
 public:
  // Fails with "unknown placeholder {name}", "{ without its closing }",
  // "} without its opening {" or "no {code} placeholder".
  static errors::Result<Template> Parse(std::string_view text);

  std::string Render(std::string_view code, std::string_view brand,
                     std::string_view minutes) const;

 private:
  enum class Piece { kText, kCode, kBrand, kMinutes };
  std::vector<std::pair<Piece, std::string>> pieces_;
};

// One message ready to submit.
struct Message {
  uint8_t data_coding = kDataCodingDefault;
  std::string encoded;             // the whole text
  std::vector<std::string> parts;  // SplitParts of it
  // sms.long payload: a text of several parts goes whole in
  // message_payload.
  bool payload = false;
};

// The templates of the sms section, each parsed and measured.
class Messages {
 public:
  // Checks the section (config::CheckSMS, then every template) and builds
  // each template's message with a 6-digit code: its coding (for auto, GSM
  // 03.38 when every character has a form there, else UCS-2) and its
  // parts. `minutes` is the code's lifetime. Fails with one text naming the
  // key: "sms.templates.fr: unknown placeholder {x}", "sms.template: "Ж"
  // (U+0416) has no form in the gsm coding", "sms.template: needs 5 parts,
  // more than sms.max_parts (4)", or CheckSMS's errors.
  static errors::Result<Messages> New(const config::SMS& sms, int64_t minutes);

  // Whether locale has a template of its own in sms.templates.
  bool HasLocale(const std::string& locale) const;

  // The message for code in the template of locale (the default template
  // when locale has none).
  Message Render(const std::string& locale, const std::string& code) const;

  // One line per template, the default first, for the info log:
  // "SMS template sms.templates.fr: ucs2 (data_coding 8), 2 parts", and
  // ", sent as message_payload" after a template of several parts with
  // sms.long payload.
  std::vector<std::string> Describe() const;

 private:
  struct Entry {
    std::string locale;  // empty for sms.template
    std::string key;     // "sms.template", "sms.templates.fr"
    Template tmpl;
    Coding coding = Coding::kGSM;
    size_t parts = 1;
  };
  std::string Text(const Entry& e, const std::string& code) const;

  std::vector<Entry> entries_;  // sms.template first
  std::string brand_, minutes_, app_hash_, domain_;
  bool payload_ = false;
};

}  // namespace smpp

#endif  // LARKSPUR_INTERNAL_INFRASTRUCTURE_MESSAGE_H_
