/*
 * Reads and writes ini files by parsing each whole file into a list of lines, each keeping its raw
 * text beside the section or key name and value parsed from it. Because every line keeps its raw
 * text, a write can change, add or remove lines and serialise all the others unchanged. A lookup
 * finds the first matching section header, then the first matching key between that header and the
 * next one. Writes go through WriteChanges, which holds an in-process mutex and a file write lock,
 * rereads the file, applies every change to the parsed document and replaces the file only when
 * some change took effect.
 */
#include "platform/win/profile.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/internal.h"

namespace {

using orvwin::detail::EqualNoCase;

// One line of the file. Serialise writes back raw, while lookups compare and return only name and
// value, so an edited line must be rebuilt through ParseLine to keep raw and the parsed fields in
// step.
struct Line {
  enum Kind { kOther, kSection, kKey };
  Kind kind = kOther;
  std::string raw;    // without its line end
  std::string name;   // section or key name, trimmed
  std::string value;  // kKey: trimmed, one pair of quotes removed
};

struct Document {
  std::vector<Line> lines;
  // The line end of the first line, used for every line on output; a file whose first line ends in
  // "\r\n" is written with "\r\n" throughout.
  std::string eol = "\n";
  // Whether the last line had a line end, so that an unchanged document serialises back byte for
  // byte.
  bool lastHasEol = true;
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Line ParseLine(const std::string& raw) {
  Line line;
  line.raw = raw;
  std::string t = Trim(raw);
  // Blank lines and comments stay kOther and never match a lookup.
  if (t.empty() || t[0] == ';') return line;
  if (t[0] == '[') {
    size_t close = t.find(']');
    line.kind = Line::kSection;
    // A header without ']' takes the rest of the line as its name, so "[abc" names section "abc";
    // text after ']' is ignored.
    line.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return line;
  }
  line.kind = Line::kKey;
  size_t eq = t.find('=');
  // A line without '=' is a key with an empty value, which GetPrivateProfileIntA treats like a
  // missing key.
  if (eq == std::string::npos) {
    line.name = t;
    return line;
  }
  line.name = Trim(t.substr(0, eq));
  std::string v = Trim(t.substr(eq + 1));
  // Quotes are removed only when both ends match: "'x'" becomes x, a value opening with a double
  // quote and closing with a single one keeps both, and a lone quote stays.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    v = v.substr(1, v.size() - 2);
  line.value = v;
  return line;
}

Document Parse(const std::string& content) {
  Document doc;
  size_t start = 0;
  bool first = true;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    std::string raw = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // For "a\nb" the loop yields "a" and "b" with lastHasEol false; for "a\n" it yields only "a"
    // with lastHasEol true, because start then equals the size.
    doc.lastHasEol = nl != std::string::npos;
    start = nl == std::string::npos ? content.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') {
      raw.pop_back();
      // Only the first line decides eol; a '\r' on any later line is stripped either way.
      if (first) doc.eol = "\r\n";
    }
    first = false;
    doc.lines.push_back(ParseLine(raw));
  }
  return doc;
}

std::string Serialise(const Document& doc) {
  std::string out;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    out += doc.lines[i].raw;
    // Every line but the last gets eol; the last gets one only when lastHasEol.
    if (i + 1 < doc.lines.size() || doc.lastHasEol) out += doc.eol;
  }
  return out;
}

bool Load(const char* fileName, Document& doc) {
  std::string content;
  // Any read failure, a missing file included, leaves doc untouched and reports false.
  if (orvwin::detail::ReadWholeFile(fileName, content) != ERROR_SUCCESS) return false;
  doc = Parse(content);
  return true;
}

// The first section of that name; lines.size() when there is none.
size_t FindSection(const Document& doc, const std::string& name) {
  for (size_t i = 0; i < doc.lines.size(); ++i)
    if (doc.lines[i].kind == Line::kSection && EqualNoCase(doc.lines[i].name, name)) return i;
  return doc.lines.size();
}

// The index of the next header after header, or lines.size(); the lines from header + 1 up to it
// are the section's body.
size_t SectionEnd(const Document& doc, size_t header) {
  size_t i = header + 1;
  while (i < doc.lines.size() && doc.lines[i].kind != Line::kSection) ++i;
  return i;
}

// Searches only the body of the section at header; lines.size() when the key is not there.
size_t FindKey(const Document& doc, size_t header, const std::string& key) {
  size_t end = SectionEnd(doc, header);
  for (size_t i = header + 1; i < end; ++i)
    if (doc.lines[i].kind == Line::kKey && EqualNoCase(doc.lines[i].name, key)) return i;
  return doc.lines.size();
}

// Copies a list of null-terminated names, Windows-style: the whole list
// ends in a second null, and a list that does not fit is cut so that the
// last name still ends in two nulls.
DWORD CopyList(const std::vector<std::string>& names, LPSTR out, DWORD size) {
  // With no room nothing is written; with room for one byte only the empty string fits.
  if (size == 0) return 0;
  if (size == 1) {
    out[0] = '\0';
    return 0;
  }
  std::string all;
  for (const auto& n : names) {
    all += n;
    all += '\0';
  }
  // Example: names {"a", "bc"} give "a\0bc\0" of size 5; with size 6 or more the extra null closes
  // the list and 5 is returned.
  if (all.size() + 1 <= size) {
    std::memcpy(out, all.data(), all.size());
    out[all.size()] = '\0';
    // An empty list still writes two nulls, which fits because size is at least 2 here.
    if (all.empty()) out[1] = '\0';
    return static_cast<DWORD>(all.size());
  }
  // Otherwise the first size - 2 bytes are kept: with size 5 the example stores "a\0b\0\0" and
  // returns 3, so the last name is cut to "b".
  std::memcpy(out, all.data(), size - 2);
  out[size - 2] = '\0';
  out[size - 1] = '\0';
  return size - 2;
}

DWORD CopyValue(const std::string& v, LPSTR out, DWORD size) {
  if (size == 0) return 0;
  // Cuts to size - 1 characters: "hello" with size 3 stores "he" and returns 2.
  size_t n = v.size() < size - 1 ? v.size() : size - 1;
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

// A null string counts as having no line break.
bool Breaks(const char* s) { return s && (std::strchr(s, '\n') || std::strchr(s, '\r')); }

orv::Mutex& WriteMutex() {
  // Created on first use and never deleted, so the mutex outlives static destruction.
  static orv::Mutex* m = new orv::Mutex;
  return *m;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR appName, LPCSTR keyName, LPCSTR defaultValue,
                               LPSTR returnedString, DWORD size, LPCSTR fileName) {
  if (returnedString == nullptr || fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Document doc;
  // A file that can't be read is treated as empty: both lists come back empty and every lookup
  // falls to the default.
  bool loaded = Load(fileName, doc);
  if (appName == nullptr) {
    std::vector<std::string> names;
    for (const auto& l : doc.lines)
      if (l.kind == Line::kSection) names.push_back(l.name);
    return CopyList(names, returnedString, size);
  }
  size_t header = loaded ? FindSection(doc, appName) : doc.lines.size();
  if (keyName == nullptr) {
    std::vector<std::string> names;
    if (header < doc.lines.size()) {
      size_t end = SectionEnd(doc, header);
      for (size_t i = header + 1; i < end; ++i)
        if (doc.lines[i].kind == Line::kKey) names.push_back(doc.lines[i].name);
    }
    return CopyList(names, returnedString, size);
  }
  if (header < doc.lines.size()) {
    size_t at = FindKey(doc, header, keyName);
    if (at < doc.lines.size()) return CopyValue(doc.lines[at].value, returnedString, size);
  }
  // The default loses its trailing blanks, as on Windows.
  std::string def = defaultValue ? defaultValue : "";
  while (!def.empty() && Blank(def.back())) def.pop_back();
  // The error is set whenever the default is returned, whether the file, the section or the key is
  // missing.
  SetLastError(ERROR_FILE_NOT_FOUND);
  return CopyValue(def, returnedString, size);
}

UINT GetPrivateProfileIntA(LPCSTR appName, LPCSTR keyName, INT nDefault, LPCSTR fileName) {
  // A null argument or an unreadable file gives nDefault without setting an error.
  if (appName == nullptr || keyName == nullptr || fileName == nullptr)
    return static_cast<UINT>(nDefault);
  Document doc;
  if (!Load(fileName, doc)) return static_cast<UINT>(nDefault);
  size_t header = FindSection(doc, appName);
  if (header == doc.lines.size()) return static_cast<UINT>(nDefault);
  size_t at = FindKey(doc, header, keyName);
  if (at == doc.lines.size() || doc.lines[at].value.empty()) return static_cast<UINT>(nDefault);
  const std::string& v = doc.lines[at].value;
  size_t i = 0;
  bool negative = false;
  // A lone sign gives 0, since no digits follow it.
  if (v[i] == '-' || v[i] == '+') negative = v[i++] == '-';
  unsigned long long n = 0;
  // Reading stops at the first non-digit: "12ab" gives 12, and "ab" gives 0 rather than nDefault,
  // because the value is not empty.
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + static_cast<unsigned>(v[i] - '0');
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;  // saturate instead of wrapping
  }
  // A negative number comes back as its 32-bit two's complement.
  return negative ? static_cast<UINT>(0u - static_cast<UINT>(n)) : static_cast<UINT>(n);
}

namespace {

// A section name or key and value that would change the file's structure.
bool Refused(LPCSTR appName, LPCSTR keyName, LPCSTR value) {
  // appName must not be null here; both callers check it first.
  const std::string section = Trim(appName);
  const std::string key = keyName ? Trim(keyName) : std::string();
  // A key starting with '[' or ';' would read back as a header or a comment. A null keyName
  // (removing the section) or a null value is checked only for line breaks, and Breaks finds none
  // in it.
  return Breaks(appName) || Breaks(keyName) || Breaks(value) || section.find(']') != std::string::npos ||
         (keyName && (key.empty() || key.find('=') != std::string::npos || key[0] == '[' || key[0] == ';'));
}

// Sets, adds or removes one key (a null value removes it; a null keyName
// the section). False when the document is left as it was.
bool Change(Document& doc, const std::string& section, LPCSTR keyName, LPCSTR value) {
  const std::string key = keyName ? Trim(keyName) : std::string();
  size_t header = FindSection(doc, section);
  const bool haveSection = header < doc.lines.size();
  // Only the first section of that name is removed, header and body up to the next header; a later
  // section of the same name stays.
  if (keyName == nullptr) {  // remove the section
    if (!haveSection) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<long>(header),
                    doc.lines.begin() + static_cast<long>(SectionEnd(doc, header)));
    return true;
  }
  if (value == nullptr) {  // remove the key
    if (!haveSection) return false;
    size_t at = FindKey(doc, header, key);
    if (at == doc.lines.size()) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<long>(at));
    return true;
  }
  // Built through ParseLine so that raw, name and value agree; the value is written as given, and
  // its blanks and one pair of quotes are dropped again when it is read.
  Line line = ParseLine(key + "=" + value);
  if (!haveSection) {
    // A new section at the end is set off by one blank line, unless the file already ends in a
    // blank line.
    if (!doc.lines.empty() && !Trim(doc.lines.back().raw).empty()) doc.lines.push_back(Line());
    doc.lines.push_back(ParseLine("[" + section + "]"));
    doc.lines.push_back(line);
    return true;
  }
  size_t at = FindKey(doc, header, key);
  if (at < doc.lines.size()) {
    // An identical line counts as no change, so writing the same value leaves the file untouched.
    if (doc.lines[at].raw == line.raw) return false;
    doc.lines[at] = line;
    return true;
  }
  // After the section's last non-blank line, keeping the blank line
  // before the next section in its place.
  size_t pos = header + 1;
  // For "[s]", "a=1", "", "[t]" the loop leaves pos at 2, so a new key goes between "a=1" and the
  // blank line.
  for (size_t i = header + 1; i < SectionEnd(doc, header); ++i)
    if (!Trim(doc.lines[i].raw).empty()) pos = i + 1;
  doc.lines.insert(doc.lines.begin() + static_cast<long>(pos), line);
  return true;
}

// Applies the changes to the file under its write lock, in one
// replacement of the file; nothing is written when nothing changes.
BOOL WriteChanges(LPCSTR appName, const std::vector<std::pair<LPCSTR, LPCSTR>>& changes, LPCSTR fileName) {
  // Both locks are held from the read below until the replacement, so no other write through this
  // function can land in between and be lost.
  orv::MutexLock local(WriteMutex());
  orvwin::detail::FileWriteLock lock(fileName);
  if (lock.Error() != ERROR_SUCCESS) {
    SetLastError(lock.Error());
    return FALSE;
  }
  std::string content;
  DWORD err = orvwin::detail::ReadWholeFile(fileName, content);
  // A missing file is an empty document, so the first write creates it.
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
    SetLastError(err);
    return FALSE;
  }
  Document doc = Parse(content);
  const std::string section = Trim(appName);
  bool changed = false;
  // Change is called first so that an earlier change never short-circuits a later one; every
  // change is applied.
  for (const auto& [key, value] : changes) changed = Change(doc, section, key, value) || changed;
  if (!changed) return TRUE;
  // Any file written ends in a line end, even when the file read had none.
  doc.lastHasEol = true;
  err = orvwin::detail::ReplaceFile(fileName, Serialise(doc), 0600);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL WritePrivateProfileStringA(LPCSTR appName, LPCSTR keyName, LPCSTR value, LPCSTR fileName) {
  if (appName == nullptr || fileName == nullptr) {
    // All null flushes a cache on Windows; there is none to flush.
    if (appName == nullptr && keyName == nullptr && value == nullptr) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (Refused(appName, keyName, value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A single change, taking the same path as a batch.
  return WriteChanges(appName, {{keyName, value}}, fileName);
}

namespace orvwin {

BOOL WritePrivateProfileKeys(LPCSTR appName, const std::vector<std::pair<std::string, std::string>>& keys,
                             LPCSTR fileName) {
  if (appName == nullptr || fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::pair<LPCSTR, LPCSTR>> changes;
  // Every pair is checked before anything is written, so one refused pair fails the whole call and
  // leaves the file unchanged.
  for (const auto& [key, value] : keys) {
    if (Refused(appName, key.c_str(), value.c_str())) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The pointers point into keys, which lives until WriteChanges returns.
    changes.emplace_back(key.c_str(), value.c_str());
  }
  return WriteChanges(appName, changes, fileName);
}

}  // namespace orvwin
