#include <korvantis/regex/regex.hpp>

#include <pcre2.h>

#include <string>
#include <utility>

#include <korvantis/base/errors.hpp>
#include <korvantis/base/utf8.hpp>

namespace korvantis::regex {

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchData {
  MatchData() : data(pcre2_match_data_create(1, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Searching only asks whether there is a match: one pair is enough, and one
// block per thread saves an allocation per search.
pcre2_match_data* thread_match_data() {
  thread_local MatchData match;
  if (match.data == nullptr) throw std::bad_alloc();
  return match.data;
}

// The length of the well-formed sequence at the start of `text`, if any.
bool valid_utf8(std::string_view text, std::size_t& length) noexcept {
  length = korvantis::utf8::sequence_length(text);
  return length > 0;
}

// Bytes that are not UTF-8 become U+FFFD, one per byte, so that they still
// count as characters (as a decoded request path would show them).
std::string_view as_utf8(std::string_view text, std::string& storage) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && valid_utf8(text.substr(i), n)) i += n;
  if (i == text.size()) return text;
  storage.assign(text.substr(0, i));
  while (i < text.size()) {
    if (valid_utf8(text.substr(i), n)) {
      storage.append(text.substr(i, n));
      i += n;
    } else {
      storage.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return storage;
}

}  // namespace

RegexError::RegexError(const std::string& message, std::string reason, std::size_t offset)
    : ValueError(message), reason_(std::move(reason)), offset_(offset) {}
RegexError::~RegexError() = default;

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  bool jit = false;
  bool strict_utf8 = false;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, RegexOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  std::uint32_t flags = PCRE2_UTF;
  if (options.unicode_classes) flags |= PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset,
                             nullptr);
  if (impl->code == nullptr) {
    std::string reason = error_text(error);
    throw RegexError("invalid regular expression \"" + impl->pattern + "\": " + reason + " at offset " +
                         std::to_string(offset),
                     reason, offset);
  }
  impl->strict_utf8 = options.strict_utf8;
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  impl_ = std::move(impl);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(const Regex&) = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }

bool Regex::search(std::string_view subject) const {
  std::string storage;
  pcre2_match_data* match = thread_match_data();
  int rc = 0;
  if (impl_->strict_utf8) {
    // The engine's own UTF-8 check (then its compiled code) is the quickest way
    // to learn that the subject is malformed.
    rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, match,
                     nullptr);
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return false;
  } else {
    subject = as_utf8(subject, storage);
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    rc = impl_->jit ? pcre2_jit_match(impl_->code, text, subject.size(), 0, 0, match, nullptr)
                    : pcre2_match(impl_->code, text, subject.size(), 0, 0, match, nullptr);
  }
  if (rc >= 0) return true;  // 0: matched, the pair vector was too small
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw ValueError("regular expression search failed: " + error_text(rc));
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string storage;
  subject = as_utf8(subject, storage);
  std::string out(subject.size() + 64, '\0');
  for (;;) {
    PCRE2_SIZE size = out.size();
    const int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) throw ValueError("regular expression replacement failed: " + error_text(rc));
    out.resize(size);  // the length needed, reported by OVERFLOW_LENGTH
  }
}

}  // namespace korvantis::regex
