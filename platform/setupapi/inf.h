// A small INF reader: sections of lines "key = field, field" or
// "field, field", ';' comments outside quotes, quoted fields ("" is a
// quote), %name% replaced from [Strings] (%11%-style numbers and unknown
// names stay as they stand, %% is %). Section and key names compare without
// letter case. Lines continued with a trailing '\' are not supported (the
// backslash stays), and a file over 1 MiB or with a NUL is refused.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace plat::setupapi {

struct inf_line {
  std::string key;  // empty for a line without '='
  std::vector<std::string> fields;
};

struct inf_file {
  std::map<std::string, std::vector<inf_line>, plat::text::ILess> sections;

  const std::vector<inf_line>* section(const std::string& name) const;
  // The first field of the first line with this key in the section; empty
  // when there is none.
  std::string value(const std::string& section_name, const std::string& key) const;
};

// Parses INF text; false for text that is no INF (no sections, a NUL).
bool inf_parse(const std::string& text, inf_file* out);
// Reads and parses the file at a host path; false when it cannot be read
// or parsed.
bool inf_load(const std::string& host_path, inf_file* out);

}  // namespace plat::setupapi
