// The locale's character set stands in for the ANSI code page: iconv between
// UTF-16 and nl_langinfo(CODESET) of the current LC_CTYPE. A converter is
// opened per call, so a change of locale is seen at once and no state is
// shared between threads.
#include <iconv.h>
#include <langinfo.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/text.h"

namespace keyferry {

namespace {

constexpr const char* kNativeUtf16 =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// Owns one iconv descriptor.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Runs `cd` over [in, in + inBytes) and returns the output bytes. Where the
// input holds something the target cannot take (or that is malformed), the
// `bad` bytes are written instead and `skip(at, left)` input bytes are
// passed over.
template <typename Skip>
std::string Convert(iconv_t cd, const char* in, std::size_t inBytes, std::string_view bad,
                    Skip skip) {
  char* src = const_cast<char*>(in);  // iconv's signature; it does not write
  std::size_t left = inBytes;
  std::string buffer(inBytes * 2 + 16, '\0');
  std::size_t produced = 0;
  auto grow = [&] { buffer.resize(buffer.size() * 2); };
  while (left > 0) {
    char* dst = buffer.data() + produced;
    std::size_t room = buffer.size() - produced;
    const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    produced = static_cast<std::size_t>(dst - buffer.data());
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      grow();
    } else if (errno == EILSEQ || errno == EINVAL) {
      const std::size_t n = skip(src, left);
      src += n;
      left -= n;
      while (buffer.size() - produced < bad.size()) grow();
      std::memcpy(buffer.data() + produced, bad.data(), bad.size());
      produced += bad.size();
    } else {
      break;
    }
  }
  // Flush any shift state (stateful encodings).
  for (;;) {
    char* dst = buffer.data() + produced;
    std::size_t room = buffer.size() - produced;
    const std::size_t rc = iconv(cd, nullptr, nullptr, &dst, &room);
    produced = static_cast<std::size_t>(dst - buffer.data());
    if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) break;
    grow();
  }
  buffer.resize(produced);
  return buffer;
}

// Runs `cd` over the whole input; false at the first byte sequence the
// target cannot take or that is malformed or cut short.
bool ConvertStrictly(iconv_t cd, const char* in, std::size_t inBytes, std::string* out) {
  char* src = const_cast<char*>(in);  // iconv's signature; it does not write
  std::size_t left = inBytes;
  std::string buffer(inBytes * 2 + 16, '\0');
  std::size_t produced = 0;
  bool flushing = false;  // the input is used up: flush any shift state
  for (;;) {
    char* dst = buffer.data() + produced;
    std::size_t room = buffer.size() - produced;
    const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &room)
                                    : iconv(cd, &src, &left, &dst, &room);
    produced = static_cast<std::size_t>(dst - buffer.data());
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno != E2BIG) return false;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (flushing) break;
    flushing = true;
  }
  buffer.resize(produced);
  *out = std::move(buffer);
  return true;
}

}  // namespace

std::string LocaleCharsetName() { return nl_langinfo(CODESET); }

bool TryWideToAnsi(const std::u16string& text, std::string* out) {
  out->clear();
  if (text.find(u'\0') != std::u16string::npos) return false;
  if (text.empty()) return true;
  Converter converter(nl_langinfo(CODESET), kNativeUtf16);
  if (!converter.ok()) return false;
  std::string bytes;
  if (!ConvertStrictly(converter.get(), reinterpret_cast<const char*>(text.data()),
                       text.size() * sizeof(char16_t), &bytes)) {
    return false;
  }
  // A lone surrogate is no character, whatever the converter made of it.
  auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
      ++i;
    } else if (isHigh(text[i]) || isLow(text[i])) {
      return false;
    }
  }
  *out = std::move(bytes);
  return true;
}

bool TryAnsiToWide(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.find('\0') != std::string::npos) return false;
  if (text.empty()) return true;
  Converter converter(kNativeUtf16, nl_langinfo(CODESET));
  if (!converter.ok()) return false;
  std::string bytes;
  if (!ConvertStrictly(converter.get(), text.data(), text.size(), &bytes)) return false;
  out->assign(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(out->data(), bytes.data(), out->size() * sizeof(char16_t));
  return true;
}

std::string WideToAnsi(const std::u16string& text) {
  const std::u16string source = FieldText(text, text.size());
  if (source.empty()) return {};
  Converter converter(nl_langinfo(CODESET), kNativeUtf16);
  if (!converter.ok()) return std::string(source.size(), '?');
  // One "?" per character: a surrogate pair is skipped whole, anything else
  // (a lone surrogate included) one unit.
  auto skip = [](const char* at, std::size_t left) -> std::size_t {
    char16_t u;
    std::memcpy(&u, at, sizeof u);
    if (u >= 0xD800 && u <= 0xDBFF && left >= 2 * sizeof(char16_t)) {
      char16_t v;
      std::memcpy(&v, at + sizeof u, sizeof v);
      if (v >= 0xDC00 && v <= 0xDFFF) return 2 * sizeof(char16_t);
    }
    return left < sizeof(char16_t) ? left : sizeof(char16_t);
  };
  std::string out = Convert(converter.get(), reinterpret_cast<const char*>(source.data()),
                            source.size() * sizeof(char16_t), "?", skip);
  const std::size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

std::u16string AnsiToWide(const std::string& text) {
  const std::size_t end = text.find('\0');
  const std::string source = end == std::string::npos ? text : text.substr(0, end);
  if (source.empty()) return {};
  Converter converter(kNativeUtf16, nl_langinfo(CODESET));
  if (!converter.ok()) return std::u16string(source.size(), u'\uFFFD');
  // A byte the character set does not define becomes U+FFFD, and decoding
  // goes on at the next byte.
  auto skip = [](const char*, std::size_t) -> std::size_t { return 1; };
  static constexpr char16_t kReplacement = 0xFFFD;
  const std::string bytes =
      Convert(converter.get(), source.data(), source.size(),
              std::string_view(reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement),
              skip);
  std::u16string out(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(char16_t));
  const std::size_t zero = out.find(u'\0');
  if (zero != std::u16string::npos) out.resize(zero);
  return out;
}

std::string WideToGbk(const std::u16string& text) {
  const std::u16string source = FieldText(text, text.size());
  if (source.empty()) return {};
  Converter converter("GBK", kNativeUtf16);
  if (!converter.ok()) return std::string(source.size(), '?');
  // A surrogate pair is passed over whole, so that it becomes one "?".
  auto skip = [](const char* at, std::size_t left) -> std::size_t {
    char16_t unit;
    std::memcpy(&unit, at, sizeof unit);
    return unit >= 0xD800 && unit <= 0xDBFF && left >= 4 ? 4 : 2;
  };
  return Convert(converter.get(), reinterpret_cast<const char*>(source.data()),
                 source.size() * sizeof(char16_t), "?", skip);
}

}  // namespace keyferry
