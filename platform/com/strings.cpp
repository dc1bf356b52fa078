// GUIDs, BSTRs, VARIANTs and their conversions.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/com.h"

namespace plat {

// Turns GUIDs, strings and VARIANT values from one form into another and sets who owns the memory
// behind them. GUID text is parsed at fixed positions, and the interface ids below are built that
// way at start-up. A BSTR owns a block that begins four bytes before its pointer, so it must be
// made and freed by the functions here. variant_change_type rests on all the others: numbers pass
// through a double and set_number's range checks, text through the UTF converters, and objects
// through QueryInterface.
bool GUID::operator==(const GUID& o) const {
  return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

// Compares the fields in order of weight and so agrees with operator==: two GUIDs are equal
// exactly when neither is less. That makes it fit for ordered containers.
bool GUID::operator<(const GUID& o) const {
  if (data1 != o.data1) return data1 < o.data1;
  if (data2 != o.data2) return data2 < o.data2;
  if (data3 != o.data3) return data3 < o.data3;
  return std::memcmp(data4, o.data4, 8) < 0;
}

std::string guid_to_string(const GUID& g) {
  char buf[40];
  // The text is always 38 characters in upper case, so it fits the buffer with its NUL and can be
  // used directly as a registry key name.
  std::snprintf(buf, sizeof buf, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                g.data4[7]);
  return buf;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must make sure that pos + digits lies inside t; there is no bounds check here. Signs,
// blanks and "0x" are refused, and *out is written only on success.
bool hex_field(std::string_view t, size_t pos, size_t digits, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int h = hex_value(t[pos + i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<unsigned>(h);
  }
  *out = v;
  return true;
}

GUID parse_or_die(const char* text) {
  GUID g;
  // Used for the constants below, so a mistyped one stops the program at start-up instead of
  // becoming an id that never matches.
  if (!guid_from_string(text, &g)) std::abort();
  return g;
}

}  // namespace

bool guid_from_string(std::string_view t, GUID* g) {
  // The length is tested first, which makes the fixed indexes valid: 32 digits, 4 dashes and 2
  // braces are 38 characters. Forms without braces are refused.
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-')
    return false;
  std::uint64_t v;
  // Fields are collected in a local, so *g keeps its old value when a later digit turns out bad.
  GUID r;
  if (!hex_field(t, 1, 8, &v)) return false;
  r.data1 = static_cast<std::uint32_t>(v);
  if (!hex_field(t, 10, 4, &v)) return false;
  r.data2 = static_cast<std::uint16_t>(v);
  if (!hex_field(t, 15, 4, &v)) return false;
  r.data3 = static_cast<std::uint16_t>(v);
  // Offsets of the last eight bytes in the text. The step from 22 to 25 jumps over the dash at 24.
  static const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex_field(t, pos[i], 2, &v)) return false;
    r.data4[i] = static_cast<std::uint8_t>(v);
  }
  *g = r;
  return true;
}

const IID IID_IUnknown = parse_or_die("{00000000-0000-0000-C000-000000000046}");
const IID IID_IDispatch = parse_or_die("{00020400-0000-0000-C000-000000000046}");
const IID IID_IClassFactory = parse_or_die("{00000001-0000-0000-C000-000000000046}");
const IID IID_IConnectionPointContainer = parse_or_die("{B196B284-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IConnectionPoint = parse_or_die("{B196B286-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IObjectSafety = parse_or_die("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
const IID IID_IPersistPropertyBag = parse_or_die("{37D84F60-42CB-11CE-8135-00AA004BB851}");
const IID IID_IPropertyBag = parse_or_die("{55272A00-42CB-11CE-8135-00AA004BB851}");
const IID IID_IProvideClassInfo = parse_or_die("{B196B283-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IProvideClassInfo2 = parse_or_die("{A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851}");
const IID IID_IOleObject = parse_or_die("{00000112-0000-0000-C000-000000000046}");
const IID IID_IOleClientSite = parse_or_die("{00000118-0000-0000-C000-000000000046}");
const IID IID_IOleWindow = parse_or_die("{00000114-0000-0000-C000-000000000046}");
const IID IID_IOleInPlaceObject = parse_or_die("{00000113-0000-0000-C000-000000000046}");
const IID IID_IOleInPlaceObjectWindowless = parse_or_die("{1C2056CC-5EF4-101B-8BC8-00AA003E3B29}");
const IID IID_IServiceProvider = parse_or_die("{6D5140C1-7436-11CE-8034-00AA006009FA}");
const IID IID_IMoniker = parse_or_die("{0000000F-0000-0000-C000-000000000046}");
const IID IID_IWebBrowserApp = parse_or_die("{0002DF05-0000-0000-C000-000000000046}");
const IID IID_IWebBrowser2 = parse_or_die("{D30C1661-CDAF-11D0-8A3E-00C04FC9E26E}");
const IID SID_STopLevelBrowser = parse_or_die("{4C96BE40-915C-11CF-99D3-00AA004AE837}");

// ---- UTF conversions.

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for any input, because no sequence yields more units than it has bytes: four bytes
  // become at most two units.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The defaults describe a bad byte: write U+FFFD and move on by one. They are replaced only
    // when a whole sequence proves valid, so the loop always advances.
    std::uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // The lead byte tells the length. A continuation byte or an invalid lead gives 0 and is
      // handled as a bad byte, as is a sequence cut off by the end of the input.
      size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (need && i + need <= s.size()) {
        // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
        // bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        std::uint32_t v = c & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          unsigned char d = static_cast<unsigned char>(s[i + k]);
          if ((d & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = v << 6 | (d & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by need. It rejects overlong forms:
        // C0 80 decodes to 0, which is below 0x80, and becomes two U+FFFD.
        static const std::uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= min_of[need] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two halves of ten. U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  // Only a starting size; text outside ASCII needs more bytes than units and makes the string
  // grow.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    // Tests that a next unit exists before looking at it, so a high surrogate at the very end
    // falls through to the replacement below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Reverses the split in utf8_to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra ++i skips the second half of the pair.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three-byte form: U+20AC becomes E2 82 AC. Replaced surrogates also land here, as U+FFFD.
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// ---- BSTR: a 32-bit byte length, then the units and a NUL unit.

BSTR bstr_alloc(std::u16string_view text) {
  // Three units take 4 + 8 = 12 bytes: the length, the text and the NUL. The stored length is 6,
  // as the NUL is not counted.
  auto* block = static_cast<char*>(std::malloc(4 + (text.size() + 1) * 2));
  if (!block) return nullptr;
  std::uint32_t bytes = static_cast<std::uint32_t>(text.size() * 2);
  std::memcpy(block, &bytes, 4);
  // Callers get a pointer to the text, past the length. Passing it straight to free would be
  // wrong; bstr_free steps back first.
  BSTR s = reinterpret_cast<BSTR>(block + 4);
  if (!text.empty()) std::memcpy(s, text.data(), text.size() * 2);
  s[text.size()] = 0;
  return s;
}

BSTR bstr_from_utf8(std::string_view text) { return bstr_alloc(utf8_to_utf16(text)); }

void bstr_free(BSTR s) {
  if (s) std::free(reinterpret_cast<char*>(s) - 4);
}

std::uint32_t bstr_len(BSTR s) {
  // A null BSTR counts as an empty string here and in bstr_to_utf8.
  if (!s) return 0;
  std::uint32_t bytes;
  // Reads the stored length instead of looking for a NUL, so text with NUL units inside keeps its
  // full length.
  std::memcpy(&bytes, reinterpret_cast<char*>(s) - 4, 4);
  return bytes / 2;
}

std::string bstr_to_utf8(BSTR s) { return s ? utf16_to_utf8(std::u16string_view(s, bstr_len(s))) : std::string(); }

// ---- VARIANT.

void variant_init(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->dblVal = 0;
}

HRESULT variant_clear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // Frees only what the type tag says is owned. vt must therefore be valid on entry: a VARIANT
  // with random contents would free a random pointer.
  if (v->vt == VT_BSTR) bstr_free(v->bstrVal);
  if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal) v->punkVal->Release();
  // Resetting to VT_EMPTY makes a second clear harmless.
  variant_init(v);
  return S_OK;
}

HRESULT variant_copy(VARIANT* dest, const VARIANT* source) {
  if (!dest || !source) return E_INVALIDARG;
  // Without this test, copying a value onto itself would free it before it is read.
  if (dest == source) return S_OK;
  variant_clear(dest);
  *dest = *source;
  if (source->vt == VT_BSTR) {
    // The plain copy above shares the string pointer, so a new string replaces it; otherwise both
    // sides would free the same block. Objects are shared instead, with one more reference.
    dest->bstrVal = bstr_alloc(std::u16string_view(source->bstrVal ? source->bstrVal : u"", bstr_len(source->bstrVal)));
  } else if ((source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN) && source->punkVal) {
    source->punkVal->AddRef();
  }
  return S_OK;
}

namespace {

bool is_number(VARTYPE vt) {
  switch (vt) {
    case VT_I2: case VT_I4: case VT_R8: case VT_BOOL: case VT_UI2: case VT_UI4: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

double number_of(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_R8: return v.dblVal;
    // True is -1 in automation, so a true VT_BOOL converts to -1 in VT_I4, not to 1.
    case VT_BOOL: return v.boolVal ? -1 : 0;
    case VT_UI2: return v.uiVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    default: return 0;
  }
}

// Round half to even, as the automation conversions do.
double round_even(double d) { return std::nearbyint(d); }

// Writes the tag and the matching field together. On failure vt is not touched, so the caller sees
// no half-made value.
HRESULT set_number(VARIANT* out, double d, VARTYPE vt) {
  if (vt == VT_R8) {
    out->vt = VT_R8;
    out->dblVal = d;
    return S_OK;
  }
  if (vt == VT_BOOL) {
    out->vt = VT_BOOL;
    // Tested before rounding, so 0.4 is true although it would round to 0 as an integer.
    out->boolVal = d != 0 ? -1 : 0;
    return S_OK;
  }
  // Rounding comes before the range test: 2.5 gives 2 and 3.5 gives 4, while 32767.5 rounds to
  // 32768 and overflows VT_I2.
  double r = round_even(d);
  if (std::isnan(r)) return DISP_E_OVERFLOW;
  // Keeps the casts below defined, since casting a double outside the target's range is undefined
  // in C++. Infinities fail the test as well.
  auto fits = [&](double lo, double hi) { return r >= lo && r <= hi; };
  switch (vt) {
    case VT_I2:
      if (!fits(-32768, 32767)) return DISP_E_OVERFLOW;
      out->iVal = static_cast<std::int16_t>(r);
      break;
    case VT_UI2:
      if (!fits(0, 65535)) return DISP_E_OVERFLOW;
      out->uiVal = static_cast<std::uint16_t>(r);
      break;
    case VT_I4: case VT_INT:
      if (!fits(-2147483648.0, 2147483647.0)) return DISP_E_OVERFLOW;
      out->lVal = static_cast<std::int32_t>(r);
      break;
    case VT_UI4: case VT_UINT:
      if (!fits(0, 4294967295.0)) return DISP_E_OVERFLOW;
      out->ulVal = static_cast<std::uint32_t>(r);
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  out->vt = vt;
  return S_OK;
}

}  // namespace

HRESULT variant_change_type(VARIANT* dest, const VARIANT* source, VARTYPE vt) {
  if (!dest || !source) return E_INVALIDARG;
  // The answer is built apart from dest, because dest and source may be the same VARIANT, and a
  // failed conversion must leave dest as it was.
  VARIANT result;
  if (source->vt == vt) {
    // Even with equal types dest gets its own copy or reference, so both sides can be cleared
    // separately.
    HRESULT hr = variant_copy(&result, source);
    if (hr < 0) return hr;
  } else if (vt == VT_BSTR) {
    std::string text;
    if (source->vt == VT_EMPTY) {
      text = "";
    } else if (source->vt == VT_R8) {
      char buf[64];
      // Fifteen significant digits hide binary rounding noise, so 0.1 prints as "0.1". Large
      // values switch to exponent form, such as "1e+20".
      std::snprintf(buf, sizeof buf, "%.15g", source->dblVal);
      text = buf;
    } else if (source->vt == VT_BOOL) {
      // Must come before the is_number branch, which also accepts VT_BOOL and would print -1.
      text = source->boolVal ? "True" : "False";
    } else if (is_number(source->vt)) {
      char buf[32];
      // The remaining types are integers of at most 32 bits, which a double holds exactly, so no
      // digits are lost.
      std::snprintf(buf, sizeof buf, "%.0f", number_of(*source));
      text = buf;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    result.vt = VT_BSTR;
    result.bstrVal = bstr_from_utf8(text);
  } else if (is_number(vt)) {
    double d;
    if (source->vt == VT_EMPTY) {
      d = 0;
    } else if (source->vt == VT_BSTR) {
      std::string text = bstr_to_utf8(source->bstrVal);
      const char* begin = text.c_str();
      while (*begin == ' ') ++begin;
      char* end = nullptr;
      errno = 0;
      d = std::strtod(begin, &end);
      while (end && *end == ' ') ++end;
      // The whole text must be one number, with blanks allowed around it: " 12 " passes, while
      // "12px", an empty string and a value too large for a double are refused.
      if (end == begin || !end || *end || errno == ERANGE) return DISP_E_TYPEMISMATCH;
    } else if (is_number(source->vt)) {
      d = number_of(*source);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    HRESULT hr = set_number(&result, d, vt);
    if (hr < 0) return hr;
  } else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && (source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN)) {
    // A null object stays null under the new type, since there is nothing to query.
    if (!source->punkVal) {
      result.vt = vt;
      result.punkVal = nullptr;
    } else {
      void* p = nullptr;
      // Asks the object even when going to IUnknown, because its IDispatch pointer need not be the
      // pointer it returns as IUnknown. The reference gained here passes to dest.
      HRESULT hr = source->punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (hr < 0) return DISP_E_TYPEMISMATCH;
      result.vt = vt;
      result.punkVal = static_cast<IUnknown*>(p);
    }
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  // Everything needed from source has been read by now, so freeing dest does no harm even if they
  // are the same. The assignment after it hands over ownership, and result must not be cleared.
  if (dest == source) variant_clear(dest);
  else variant_clear(dest);
  *dest = result;
  return S_OK;
}

}  // namespace plat
