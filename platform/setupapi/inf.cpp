/*
 * Turns INF text into a map from section name to lines, each holding an optional key and its
 * comma-separated fields. Loading reads the file whole and hands it to the parser, which first
 * splits the lines and then replaces %name% strings in a second pass, because [Strings] may stand
 * after the sections that use it. The caller's object is assigned only on success; lookups then
 * read that finished map without changing it.
 */
#include "platform/setupapi/inf.h"

#include <fstream>
#include <sstream>

namespace plat::setupapi {
namespace {

// The '\r' matters for files with CRLF line ends, since getline takes off only the '\n'.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// One line split at the first '=' outside quotes and at commas outside
// quotes, with the comment cut and the quotes of quoted fields taken off.
inf_line split_line(const std::string& line) {
  inf_line out;
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false, key_done = false, had_quote = false;
  auto finish = [&] {
    // A quoted field keeps its outer blanks, so " a " stays three characters; an unquoted one is
    // trimmed.
    parts.push_back(had_quote ? cur : trim(cur));
    cur.clear();
    had_quote = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ';') break;
    if (c == '"') {
      if (!had_quote) cur = trim(cur);
      quoted = had_quote = true;
    } else if (c == '=' && !key_done && parts.empty()) {
      // Only an '=' before the first comma ends a key, and only once: "a = b=c" gives key "a" and
      // the field "b=c".
      out.key = trim(cur);
      cur.clear();
      key_done = true;
    } else if (c == ',') {
      finish();
    } else if (had_quote) {
      if (c != ' ' && c != '\t' && c != '\r') cur += c;
    } else {
      cur += c;
    }
  }
  finish();
  // finish() pushed a field even for a line with nothing but a comment, so that lone empty field
  // is dropped. "key =" keeps its empty field.
  if (parts.size() == 1 && parts[0].empty() && out.key.empty()) parts.clear();
  out.fields = parts;
  return out;
}

// One pass from left to right: replaced text is not scanned again, and a '%' without a partner
// copies the rest unchanged.
std::string substitute(const std::string& s, const std::map<std::string, std::string, plat::text::ILess>& strings) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    std::size_t end = s.find('%', i + 1);
    if (end == std::string::npos) {
      out += s.substr(i);
      break;
    }
    std::string name = s.substr(i + 1, end - i - 1);
    auto it = strings.find(name);
    if (name.empty())
      out += '%';
    else if (it != strings.end())
      out += it->second;
    else
      out += s.substr(i, end - i + 1);
    i = end + 1;
  }
  return out;
}

}  // namespace

const std::vector<inf_line>* inf_file::section(const std::string& name) const {
  auto it = sections.find(name);
  return it == sections.end() ? nullptr : &it->second;
}

std::string inf_file::value(const std::string& section_name, const std::string& key) const {
  const std::vector<inf_line>* s = section(section_name);
  if (!s) return {};
  for (const inf_line& l : *s)
    if (plat::text::iequals(l.key, key)) return l.fields.empty() ? std::string() : l.fields[0];
  return {};
}

bool inf_parse(const std::string& text, inf_file* out) {
  if (text.find('\0') != std::string::npos) return false;
  inf_file f;
  std::istringstream in(text);
  std::string line, current;
  bool have_section = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      std::size_t close = t.find(']');
      if (close == std::string::npos) return false;
      current = trim(t.substr(1, close - 1));
      // Indexing creates the section even when no line follows, so a lookup finds it empty, not
      // missing. A repeated header adds to the same section.
      f.sections[current];
      have_section = true;
      continue;
    }
    if (!have_section) return false;
    inf_line l = split_line(t);
    if (l.key.empty() && l.fields.empty()) continue;
    f.sections[current].push_back(l);
  }
  if (!have_section) return false;
  // A name defined twice takes its last value.
  std::map<std::string, std::string, plat::text::ILess> strings;
  if (const std::vector<inf_line>* s = f.section("Strings"))
    for (const inf_line& l : *s)
      if (!l.key.empty() && !l.fields.empty()) strings[l.key] = l.fields[0];
  for (auto& [name, lines] : f.sections) {
    if (plat::text::iequals(name, "Strings")) continue;
    for (inf_line& l : lines) {
      l.key = substitute(l.key, strings);
      for (std::string& field : l.fields) field = substitute(field, strings);
    }
  }
  *out = std::move(f);
  return true;
}

bool inf_load(const std::string& host_path, inf_file* out) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return false;
  std::string text;
  char buf[4096];
  // The last read usually comes up short and fails the stream, so gcount() decides whether its
  // bytes still count.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > (1u << 20)) return false;
  }
  return inf_parse(text, out);
}

}  // namespace plat::setupapi
