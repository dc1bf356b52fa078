#include "foundation/data/yxset_io.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/data/hash.h"
#include "foundation/os/yx_malloc.h"
#include "foundation/os/mt.h"

namespace {

const char* const kClassText[] = {
    "", "Unexpected EOF", "Syntax Error", "Non List Definition", "Not in Scope", "Cannot Add Attribute", "Name Too Long",
};

// ---------------------------------------------------------------------------
// Thread context

void ctx_destroy(void* p) {
  yxsetio_ctx* ctx = static_cast<yxsetio_ctx*>(p);
  free(ctx->out);
  free(ctx);
}

void ctx_reset_errors(yxsetio_ctx* ctx) {
  if (!ctx) return;
  ctx->n_errors = 0;
  ctx->last_error_class = 0;
}

// Outside names in error texts are cut to this many characters, and control
// bytes are shown as \xNN, so that one error stays one short line.
const size_t kShownName = 64;

std::string shown(const char* name, size_t len) {
  std::string out;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char piece[5];
    if (c < 0x20 || c == 0x7F) {
      snprintf(piece, sizeof piece, "\\x%02x", c);
    } else {
      piece[0] = static_cast<char>(c);
      piece[1] = '\0';
    }
    if (out.size() + strlen(piece) > kShownName) {
      out += "...";
      break;
    }
    out += piece;
  }
  return out;
}

std::string shown(const char* name) {
  return shown(name, strlen(name));
}

__attribute__((format(printf, 3, 4))) void record(yxsetio_ctx* ctx, int error_class, const char* format, ...) {
  if (!ctx) return;
  ctx->last_error_class = error_class;
  if (ctx->n_errors >= YXSETIO_ERROR_SLOTS) return;
  char* slot = ctx->errors[ctx->n_errors];
  if (ctx->n_errors == YXSETIO_ERROR_SLOTS - 1) {
    snprintf(slot, YXSETIO_ERROR_LEN, "Too many errors...\n");
  } else {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(slot, YXSETIO_ERROR_LEN, format, args);
    va_end(args);
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), static_cast<size_t>(YXSETIO_ERROR_LEN - 1));
    if (error_class > 0) {
      snprintf(slot + used, YXSETIO_ERROR_LEN - used, ": %s\n", yxsetio_error_class_text(error_class));
    } else {
      snprintf(slot + used, YXSETIO_ERROR_LEN - used, "\n");
    }
  }
  ctx->n_errors++;
}

// Equal names share one interned atom, so its text's address identifies it.
const void* atom_key(const YxAtom* atom) {
  return yxatom_str(atom);
}

// ---------------------------------------------------------------------------
// Scope: a stack of levels above level 0 and the definitions made in them,
// keyed by the name atom a reader sees. A definition is valid while its level
// is not above the current one and that level's generation is unchanged;
// entering a level starts a new generation of it.

struct ScopeDef {
  ScopeDef* next;  // older definition under the same key
  ScopeDef* all;   // every definition of the scope, newest first
  int level;
  unsigned generation;
  yxset* object;
};

class YxScope {
 public:
  explicit YxScope(yxset* level0) {
    levels_[0].object = level0;
    levels_[0].generation = 0;
    for (int i = 1; i <= YXSET_MAX_LEVELS; i++) levels_[i].generation = 0;
  }
  ~YxScope() {
    while (all_) {
      ScopeDef* next = all_->all;
      yx_free(all_);
      all_ = next;
    }
    if (defs_) hash_destroy(defs_);
    for (YxAtom& atom : held_) yxatom_release(&atom);
  }
  YxScope(const YxScope&) = delete;
  YxScope& operator=(const YxScope&) = delete;

  bool init() {
    defs_ = hash_new(0x4000, nullptr, nullptr, nullptr);
    if (!defs_) return false;
    // Grow only, doubling when it holds twice as many keys as buckets.
    const HashResizeMode grow{0x1900000, 1, HASH_RESIZE_GROW, 2, 2, nullptr};
    return hash_set_dynamic_size(defs_, &grow) == 0;
  }

  // False when the new level would be the 64th.
  bool enter(yxset* object) {
    if (current_ >= YXSET_MAX_LEVELS) return false;
    current_++;
    levels_[current_].object = object;
    levels_[current_].generation++;
    return true;
  }
  void leave() { current_--; }
  int current() const { return current_; }
  yxset* object() const { return levels_[current_].object; }

  bool define(const void* key, yxset* object) {
    ScopeDef* def = static_cast<ScopeDef*>(yx_malloc(sizeof(ScopeDef)));
    if (!def) return false;
    def->next = static_cast<ScopeDef*>(hash_lookup(defs_, key));
    def->level = current_;
    def->generation = levels_[current_].generation;
    def->object = object;
    if (hash_insert(defs_, const_cast<void*>(key), def) == 0) {
      yx_free(def);
      return false;
    }
    def->all = all_;
    all_ = def;
    return true;
  }

  // The newest valid definition under key, or none.
  yxset* lookup(const void* key) const {
    for (ScopeDef* def = static_cast<ScopeDef*>(hash_lookup(defs_, key)); def; def = def->next) {
      if (def->level <= current_ && levels_[def->level].generation == def->generation) return def->object;
    }
    return nullptr;
  }

  // Keeps an atom alive for the scope's life (the writer's keys of names it
  // changes on output).
  const YxAtom* hold(const char* text) {
    held_.emplace_back();
    yxatom_from_str(&held_.back(), text);
    return &held_.back();
  }

 private:
  struct Level {
    yxset* object = nullptr;
    unsigned generation = 0;
  };
  Level levels_[YXSET_MAX_LEVELS + 1];
  int current_ = 0;
  hash_table* defs_ = nullptr;
  ScopeDef* all_ = nullptr;
  std::vector<YxAtom> held_;
};

// The object of level 0 when the caller names none: a set named "" made
// once and kept for the life of the process.
yxset* empty_scope_set() {
  static yxset* set = [] {
    yxset* s = yxset_new("");
    yxset_addref(s);
    return s;
  }();
  return set;
}

// ---------------------------------------------------------------------------
// Reader

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == 0xFF;
}

bool is_white(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Name {
  const char* text;
  size_t len;
};

// A NUL-terminated copy of a name read from the text; long names go to the
// heap, and a failed allocation leaves c_str() none.
class NameCopy {
 public:
  explicit NameCopy(Name name) {
    char* dst = small_;
    if (name.len >= sizeof small_) dst = heap_ = static_cast<char*>(malloc(name.len + 1));
    if (!dst) return;
    memcpy(dst, name.text, name.len);
    dst[name.len] = '\0';
    text_ = dst;
  }
  ~NameCopy() { free(heap_); }
  NameCopy(const NameCopy&) = delete;
  NameCopy& operator=(const NameCopy&) = delete;
  const char* c_str() const { return text_; }

 private:
  char small_[128];
  char* heap_ = nullptr;
  const char* text_ = nullptr;
};

class Reader {
 public:
  Reader(const char* text, YxScope& scope, yxsetio_ctx* ctx)
      : p_(reinterpret_cast<const unsigned char*>(text)), scope_(scope), ctx_(ctx) {}

  // One object; at the top level the end of the text gives none without an
  // error.
  yxset* object(bool top) {
    skip();
    if (*p_ == '\0') {
      if (!top) record(ctx_, YXSETIO_EOF, "ERROR: Cannot get name");
      return nullptr;
    }
    if (*p_ == '(') {
      p_++;
      return definition(name());
    }
    Name ref = name();
    NameCopy text(ref);
    if (!text.c_str()) {
      record(ctx_, YXSETIO_NAME_TOO_LONG, "ERROR: Cannot get name");
      return nullptr;
    }
    YxAtom atom;
    yxatom_from_str(&atom, text.c_str());
    yxset* found = scope_.lookup(atom_key(&atom));
    yxatom_release(&atom);
    if (!found) {
      record(ctx_, YXSETIO_NOT_IN_SCOPE, "ERROR: Cannot use <%s::%s>", shown(yxset_name(scope_.object())).c_str(),
             shown(ref.text, ref.len).c_str());
    }
    return found;
  }

 private:
  // Blanks, line ends and comments between tokens.
  void skip() {
    for (;;) {
      if (is_blank(*p_) || *p_ == '\n') {
        p_++;
      } else if (*p_ == '#') {
        while (*p_ && *p_ != '\n') p_++;
      } else {
        return;
      }
    }
  }

  Name name() {
    Name n;
    if (*p_ == '"') {
      p_++;
      n.text = reinterpret_cast<const char*>(p_);
      while (*p_ && *p_ != '"') p_++;
      n.len = reinterpret_cast<const char*>(p_) - n.text;
      if (*p_ == '"') p_++;
    } else {
      n.text = reinterpret_cast<const char*>(p_);
      while (*p_ && !is_blank(*p_) && *p_ != '\n' && *p_ != ')') p_++;
      n.len = reinterpret_cast<const char*>(p_) - n.text;
    }
    return n;
  }

  yxset* definition(Name name_read) {
    NameCopy text(name_read);
    yxset* set = text.c_str() ? yxset_new(text.c_str()) : nullptr;
    if (!set) {
      record(ctx_, YXSETIO_NAME_TOO_LONG, "ERROR: Cannot get name.");
      return nullptr;
    }
    // Nesting is bounded so that hostile input cannot exhaust the stack; the
    // error names the object that went one level too deep.
    if (!scope_.enter(set)) {
      record(ctx_, YXSETIO_SYNTAX, "ERROR: Too deeply nested at <%s>", shown(yxset_name(set)).c_str());
      yxset_release_nolock(set);
      return nullptr;
    }
    for (;;) {
      skip();
      if (*p_ == '\0') {
        record(ctx_, YXSETIO_EOF, "ERROR: Cannot get attribute name");
        return fail(set);
      }
      if (*p_ == ')') {
        p_++;
        break;
      }
      if (*p_ != ':') {
        Name bad = name();
        record(ctx_, YXSETIO_SYNTAX, "ERROR: Bad format at name <%s>", shown(bad.text, bad.len).c_str());
        return fail(set);
      }
      p_++;
      Name attr{reinterpret_cast<const char*>(p_), 0};
      if (is_white(*p_)) {
        p_++;
      } else {
        attr = name();
      }
      yxset* value = object(false);
      if (!value) return fail(set);
      NameCopy attr_text(attr);
      if (!attr_text.c_str()) {
        record(ctx_, YXSETIO_NAME_TOO_LONG, "ERROR: Cannot get name.");
        if (value->refcount == 0) yxset_release_nolock(value);
        return fail(set);
      }
      YxAtom atom;
      yxatom_from_str(&atom, attr_text.c_str());
      int rc = yxset_add_attr(set, &atom, value);
      yxatom_release(&atom);
      if (rc != 0) {
        record(ctx_, YXSETIO_CANNOT_ADD, "ERROR: Cannot add  <%s> to <%s>", shown(attr.text, attr.len).c_str(),
               shown(yxset_name(set)).c_str());
        if (value->refcount == 0) yxset_release_nolock(value);
        return fail(set);
      }
    }
    scope_.leave();
    // Defined only after its ")", so an object cannot refer to itself.
    if (yxset_name(set)[0] && !scope_.define(atom_key(&set->name), set)) {
      record(ctx_, YXSETIO_CANNOT_ADD, "ERROR: Cannot define <%s::%s>", shown(yxset_name(scope_.object())).c_str(),
             shown(yxset_name(set)).c_str());
      yxset_release_nolock(set);
      return nullptr;
    }
    return set;
  }

  yxset* fail(yxset* set) {
    scope_.leave();
    yxset_release_nolock(set);
    return nullptr;
  }

  const unsigned char* p_;
  YxScope& scope_;
  yxsetio_ctx* ctx_;
};

// ---------------------------------------------------------------------------
// Writer

bool is_bare_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@' || c == '!';
}

bool is_bare(const char* name) {
  for (const char* p = name; *p; p++) {
    if (!is_bare_char(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

class Writer {
 public:
  Writer(yxsetio_ctx* ctx, char* buffer, size_t size, bool growable, YxScope& scope, int flags)
      : ctx_(ctx), buf_(buffer), size_(size), growable_(growable), scope_(scope), flags_(flags) {}

  bool object(yxset* set, int depth) {
    const char* name = yxset_name(set);
    const void* key = name[0] ? reader_key(set) : nullptr;
    // A bare name only where the reader resolves it to this very object.
    if (name[0] && scope_.lookup(key) == set) return put_name(name) && put("\n", 1);
    // The same bound as the reader's, with the same error: text the reader
    // would refuse is not written (and a cycle cannot recurse forever).
    if (depth >= YXSET_MAX_LEVELS) {
      record(ctx_, YXSETIO_SYNTAX, "ERROR: Too deeply nested at <%s>", shown(name).c_str());
      return false;
    }
    if (!put("(", 1) || !put_name(name)) return false;
    // Whether the object has attributes decides its form, not whether any
    // is shown: one whose attributes are all left out still opens a line.
    if (!set->attrs || !set->attrs->first) {
      if (!put(")\n", 2)) return false;
    } else {
      if (!put("\n", 1)) return false;
      scope_.enter(set);
      for (yxset_node* n = set->attrs->first; n; n = n->next) {
        if (!shown_attr(n)) continue;
        if (!tabs(depth + 1) || !put(":", 1) || !put_name(yxatom_text_or_empty(&n->attr)) || !put(" ", 1)) return false;
        if (!object(n->value, depth + 1)) return false;
      }
      scope_.leave();
      if (!tabs(depth) || !put(")\n", 2)) return false;
    }
    if (name[0] && !scope_.define(key, set)) {
      record(ctx_, YXSETIO_CANNOT_ADD, "ERROR: Cannot define <%s::%s>", shown(yxset_name(scope_.object())).c_str(),
             shown(name).c_str());
      return false;
    }
    return true;
  }

  bool finish() {
    if (!reserve(0)) return false;
    buf_[used_] = '\0';
    return true;
  }
  char* text() const { return buf_; }

 private:
  bool shown_attr(const yxset_node* n) const {
    return !(flags_ & YXSET_PRINT_SKIP_HIDDEN) || yxatom_text_or_empty(&n->attr)[0] != '_';
  }

  // The key under which the reader will know this object's name: a name
  // with a double quote is written, and so read back, with single quotes.
  const void* reader_key(yxset* set) {
    const char* name = yxset_name(set);
    if (!strchr(name, '"')) return atom_key(&set->name);
    std::string changed(name);
    for (char& c : changed) {
      if (c == '"') c = '\'';
    }
    return atom_key(scope_.hold(changed.c_str()));
  }

  // Writing stops when fewer than 3 bytes would remain; the thread's own
  // buffer is doubled instead.
  bool reserve(size_t n) {
    while (used_ + n + 3 > size_) {
      if (!growable_) return false;
      size_t bigger = size_ * 2;
      char* grown = static_cast<char*>(realloc(buf_, bigger));
      if (!grown) return false;
      buf_ = grown;
      size_ = bigger;
      ctx_->out = grown;
      ctx_->out_size = bigger;
    }
    return true;
  }

  bool put(const char* text, size_t n) {
    if (!reserve(n)) return false;
    memcpy(buf_ + used_, text, n);
    used_ += n;
    return true;
  }

  bool tabs(int n) {
    if (!reserve(n)) return false;
    memset(buf_ + used_, '\t', n);
    used_ += n;
    return true;
  }

  // Whole or not at all.
  bool put_name(const char* name) {
    size_t len = strlen(name);
    if (is_bare(name)) return put(name, len);
    if (!reserve(len + 2)) return false;
    buf_[used_++] = '"';
    for (size_t i = 0; i < len; i++) buf_[used_++] = name[i] == '"' ? '\'' : name[i];
    buf_[used_++] = '"';
    return true;
  }

  yxsetio_ctx* ctx_;
  char* buf_;
  size_t size_;
  size_t used_ = 0;
  bool growable_;
  YxScope& scope_;
  int flags_;
};

}  // namespace

yxsetio_ctx* yxsetio_get_ctx() {
  static MtKey* key = MtKeyCreate(ctx_destroy);
  if (!key) return nullptr;
  void* value = nullptr;
  if (MtKeyGet(key, &value) != 0) return nullptr;
  if (value) return static_cast<yxsetio_ctx*>(value);
  yxsetio_ctx* ctx = static_cast<yxsetio_ctx*>(calloc(1, sizeof(yxsetio_ctx)));
  if (!ctx) return nullptr;
  if (MtKeySet(key, ctx) != 0) {
    free(ctx);
    return nullptr;
  }
  return ctx;
}

const char* yxsetio_error_class_text(int error_class) {
  if (error_class < 0 || error_class >= static_cast<int>(sizeof kClassText / sizeof kClassText[0])) return "";
  return kClassText[error_class];
}

yxset* yxset_parse_str(const char* text) {
  yxsetio_ctx* ctx = yxsetio_get_ctx();
  ctx_reset_errors(ctx);
  if (!text) return nullptr;
  yxset* level0 = empty_scope_set();
  if (!level0 || yxset_global_lock() != 0) return nullptr;
  yxset* set = nullptr;
  {
    YxScope scope(level0);
    if (scope.init()) {
      Reader reader(text, scope, ctx);
      set = reader.object(true);
    }
  }
  yxset_global_unlock();
  return set;
}

char* yxset_print_buf(size_t size, yxsetio_ctx* ctx, char* buffer, yxset* set, yxset* scope_set, int flags) {
  if (!set) return nullptr;
  if (!ctx) ctx = yxsetio_get_ctx();
  if (!ctx) return nullptr;
  ctx_reset_errors(ctx);
  if (!buffer) {
    if (!ctx->out) {
      ctx->out = static_cast<char*>(malloc(1000));
      if (!ctx->out) return nullptr;
      ctx->out_size = 1000;
    }
    buffer = ctx->out;
    size = ctx->out_size;
  }
  ctx->growable = buffer == ctx->out;
  ctx->memory_mode = true;
  yxset* level0 = scope_set ? scope_set : empty_scope_set();
  if (!level0 || yxset_global_lock() != 0) return nullptr;
  char* text = nullptr;
  {
    YxScope scope(level0);
    if (scope.init()) {
      Writer writer(ctx, buffer, size, ctx->growable, scope, flags);
      if (writer.object(set, 0) && writer.finish()) text = writer.text();
      if (ctx->growable) ctx->out_end = ctx->out + ctx->out_size;
    }
  }
  yxset_global_unlock();
  return text;
}

char* yxset_print_str(char* buffer, size_t size, yxset* set) {
  return yxset_print_buf(size, nullptr, buffer, set, nullptr, YXSET_PRINT_SKIP_HIDDEN);
}
