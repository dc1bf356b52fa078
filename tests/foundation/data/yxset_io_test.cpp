#include "foundation/data/yxset_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/foundation/data/set_shape.h"

namespace {

// A parsed or built set that the test owns, released at the end.
struct Owned {
  explicit Owned(yxset* s) : set(s) {
    if (set) yxset_addref(set);
  }
  ~Owned() {
    if (set) yxset_release(set);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  yxset* set;
};

std::string print(yxset* set, int flags = YXSET_PRINT_SKIP_HIDDEN) {
  char* text = yxset_print_buf(0, nullptr, nullptr, set, nullptr, flags);
  return text ? text : "<print failed>";
}

std::string errors() {
  yxsetio_ctx* ctx = yxsetio_get_ctx();
  std::string all;
  for (int i = 0; i < ctx->n_errors; i++) all += ctx->errors[i];
  return all;
}

// n nested objects named d<i>, each holding the next under "c"; the last
// one has no attributes.
std::string nested_text(int n) {
  std::string text;
  for (int i = 0; i < n; i++) text += "(d" + std::to_string(i) + (i + 1 < n ? " :c " : "");
  return text + std::string(n, ')');
}

yxset* nested_set(int n) {
  yxset* inner = yxset_new(("d" + std::to_string(n - 1)).c_str());
  for (int i = n - 2; i >= 0; i--) {
    yxset* outer = yxset_new(("d" + std::to_string(i)).c_str());
    yxset_set_attr_val(outer, "c", inner);
    inner = outer;
  }
  return inner;
}

TEST(YxSetText, ListExamplePrintsByteExact) {
  Owned msg(yxset_new("msg"));
  yxset_set_str(msg.set, "a", "1");
  YxAtom empty;
  yxatom_from_str(&empty, "");
  yxset_add_attr(msg.set, &empty, yxset_new("x"));
  yxset_add_attr(msg.set, &empty, yxset_new("y"));
  yxatom_release(&empty);
  EXPECT_EQ(print(msg.set), "(msg\n\t:a (1)\n\t: (x)\n\t: (y)\n)\n");

  Owned parsed(yxset_parse_str("(l : (x) : (y))"));
  ASSERT_NE(parsed.set, nullptr);
  ASSERT_EQ(yxset_num_attrs(parsed.set), 2);
  yxset_iter it;
  yxset_iter_init(&it, parsed.set);
  while (yxset_iter_next(&it)) EXPECT_STREQ(yxset_iter_attr_name(&it), "");
  yxset_iter_destroy(&it);
  EXPECT_EQ(print(parsed.set), "(l\n\t: (x)\n\t: (y)\n)\n");
}

// A nameless attribute (the null atom) prints as a list member, as an
// empty name does, instead of crashing the writer.
TEST(YxSetText, AttributeWithNullAtomPrintsAsListMember) {
  YxAtom null_atom;
  yxatom_from_str(&null_atom, nullptr);
  Owned s(yxset_new("m"));
  ASSERT_EQ(yxset_add_attr(s.set, &null_atom, yxset_new("v")), 0);
  EXPECT_EQ(print(s.set), "(m\n\t: (v)\n)\n");
  EXPECT_EQ(print(s.set, 0), "(m\n\t: (v)\n)\n");
}

TEST(YxSetText, SharedObjectIsWrittenOnceThenByName) {
  Owned a(yxset_parse_str("(a :b (c) :d c)"));
  ASSERT_NE(a.set, nullptr);
  EXPECT_EQ(a.set->refcount, 1);
  yxset* b = yxset_nth_value(a.set, 0);
  ASSERT_EQ(yxset_nth_value(a.set, 1), b);
  EXPECT_EQ(b->refcount, 2);
  EXPECT_EQ(print(a.set), "(a\n\t:b (c)\n\t:d c\n)\n");
}

TEST(YxSetText, NestedPrintIndentsByDepth) {
  Owned s(yxset_parse_str("(top :inner (mid :leaf (v) :list ( : (m1) : (m2))) :after mid)"));
  ASSERT_NE(s.set, nullptr) << errors();
  EXPECT_EQ(print(s.set),
            "(top\n"
            "\t:inner (mid\n"
            "\t\t:leaf (v)\n"
            "\t\t:list (\n"
            "\t\t\t: (m1)\n"
            "\t\t\t: (m2)\n"
            "\t\t)\n"
            "\t)\n"
            "\t:after mid\n"
            ")\n");
}

TEST(YxSetText, QuotedNames) {
  Owned s(yxset_new("a b"));
  yxset_set_str(s.set, "attr name", "say \"hi\"");
  yxset_set_str(s.set, "x", "");
  yxset_set_str(s.set, "ok._-@!9", "(paren");
  const std::string text = print(s.set);
  EXPECT_EQ(text,
            "(\"a b\"\n"
            "\t:\"attr name\" (\"say 'hi'\")\n"
            "\t:x ()\n"
            "\t:ok._-@!9 (\"(paren\")\n"
            ")\n");
  Owned back(yxset_parse_str(text.c_str()));
  ASSERT_NE(back.set, nullptr) << errors();
  EXPECT_STREQ(yxset_name(back.set), "a b");
  EXPECT_STREQ(yxset_get_str(back.set, "attr name"), "say 'hi'");
  EXPECT_STREQ(yxset_get_str(back.set, "ok._-@!9"), "(paren");
}

TEST(YxSetText, CommentsBlankLinesAndTrailingTextAreIgnored) {
  Owned s(yxset_parse_str("# leading\n\n(a # after the name\n\n\t:b (1) # after b\n# own line\n  :c (2)\n\n) trailing (x"));
  ASSERT_NE(s.set, nullptr) << errors();
  EXPECT_EQ(print(s.set), "(a\n\t:b (1)\n\t:c (2)\n)\n");
}

TEST(YxSetText, CarriageReturnBelongsToTheBareName) {
  Owned s(yxset_parse_str("(msg\r\n)\r\n"));
  ASSERT_NE(s.set, nullptr);
  EXPECT_STREQ(yxset_name(s.set), "msg\r");
  EXPECT_EQ(print(s.set), "(\"msg\r\")\n");
}

TEST(YxSetText, HiddenAttributesAreLeftOutOnlyWhenAsked) {
  Owned s(yxset_parse_str("(a :_secret (s) :b (1))"));
  ASSERT_NE(s.set, nullptr);
  EXPECT_EQ(print(s.set), "(a\n\t:b (1)\n)\n");
  EXPECT_EQ(print(s.set, 0), "(a\n\t:_secret (s)\n\t:b (1)\n)\n");
  // With every attribute hidden the object keeps the form of one with
  // attributes, its closing parenthesis on a line of its own, at any depth;
  // the text reads back as objects without attributes.
  Owned only(yxset_parse_str("(a :_x (1))"));
  EXPECT_EQ(print(only.set), "(a\n)\n");
  Owned inner(yxset_parse_str("(a :b (c :_x (1)) :d (e))"));
  const std::string text = print(inner.set);
  EXPECT_EQ(text, "(a\n\t:b (c\n\t)\n\t:d (e)\n)\n");
  Owned back(yxset_parse_str(text.c_str()));
  ASSERT_NE(back.set, nullptr) << errors();
  EXPECT_EQ(print(back.set), "(a\n\t:b (c)\n\t:d (e)\n)\n");
}

// Malformed input: the result is none and the thread context holds the text.
struct BadInput {
  const char* name;
  std::string text;
  std::string error;  // "" for none
  int error_class;
};

void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class YxSetTextErrors : public ::testing::TestWithParam<BadInput> {};

TEST_P(YxSetTextErrors, GiveNoneWithTheirText) {
  const BadInput& c = GetParam();
  yxset* s = yxset_parse_str(c.text.c_str());
  EXPECT_EQ(s, nullptr);
  if (s) yxset_release(s);
  EXPECT_EQ(errors(), c.error);
  EXPECT_EQ(yxsetio_get_ctx()->last_error_class, c.error_class);
}

INSTANTIATE_TEST_SUITE_P(
    Table, YxSetTextErrors,
    ::testing::Values(
        BadInput{"Empty", "", "", 0},
        BadInput{"OnlyComment", "  # nothing here\n\n", "", 0},
        BadInput{"EndInObject", "(a", "ERROR: Cannot get attribute name: Unexpected EOF\n", 1},
        BadInput{"EndAfterAttribute", "(a :b (1) :c ", "ERROR: Cannot get name: Unexpected EOF\n", 1},
        BadInput{"EndInComment", "(a :b # no value", "ERROR: Cannot get name: Unexpected EOF\n", 1},
        BadInput{"NameForAttribute", "(a b)", "ERROR: Bad format at name <b>: Syntax Error\n", 2},
        BadInput{"BlankAfterParen", "( a)", "ERROR: Bad format at name <a>: Syntax Error\n", 2},
        BadInput{"QuotedNameForAttribute", "(a \"x y\")", "ERROR: Bad format at name <x y>: Syntax Error\n", 2},
        BadInput{"CrLfAfterValue", "(msg\r\n\t:a (1)\r\n)\r\n", "ERROR: Bad format at name <\\x0d>: Syntax Error\n", 2},
        BadInput{"UndefinedName", "(a :b c)", "ERROR: Cannot use <a::c>: Not in Scope\n", 4},
        BadInput{"TopLevelName", "c", "ERROR: Cannot use <::c>: Not in Scope\n", 4},
        BadInput{"InsideEarlierSibling", "(a :b (x :c (y)) :d y)", "ERROR: Cannot use <a::y>: Not in Scope\n", 4},
        BadInput{"SelfReference", "(a :b (c :d c))", "ERROR: Cannot use <c::c>: Not in Scope\n", 4},
        BadInput{"UnterminatedQuote", "(a :b \"open", "ERROR: Cannot use <a::open>: Not in Scope\n", 4},
        BadInput{"QuotedReference", "(a :b (\"x y\") :c \"x z\")", "ERROR: Cannot use <a::x z>: Not in Scope\n", 4},
        BadInput{"EmptyValue", "(a :b )", "ERROR: Cannot use <a::>: Not in Scope\n", 4},
        BadInput{"LongNameIsCut", "(a " + std::string(5000, 'z') + ")",
                 "ERROR: Bad format at name <" + std::string(64, 'z') + "...>: Syntax Error\n", 2},
        BadInput{"LineFeedInQuotedName", "(a :b \"x\ny\")", "ERROR: Cannot use <a::x\\x0ay>: Not in Scope\n", 4},
        BadInput{"Nesting64", nested_text(64), "ERROR: Too deeply nested at <d63>: Syntax Error\n", 2}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(YxSetText, ReaderTakes63NestedObjects) {
  Owned s(yxset_parse_str(nested_text(63).c_str()));
  ASSERT_NE(s.set, nullptr) << errors();
  EXPECT_EQ(errors(), "");
}

TEST(YxSetText, WriterStopsWhereTheReaderWould) {
  Owned ok(nested_set(63));
  std::string text = print(ok.set);
  ASSERT_NE(text, "<print failed>") << errors();
  Owned back(yxset_parse_str(text.c_str()));
  EXPECT_NE(back.set, nullptr) << errors();

  // 63 objects with attributes around a 64th without: the reader would
  // refuse this text, so the writer refuses to write it.
  Owned deep(nested_set(64));
  EXPECT_EQ(yxset_print_str(nullptr, 0, deep.set), nullptr);
  EXPECT_EQ(errors(), "ERROR: Too deeply nested at <d63>: Syntax Error\n");

  // A cycle cannot be written either, and the writer stops at the limit.
  Owned loop(yxset_new("loop"));
  yxset* inner = yxset_new("inner");
  yxset_set_attr_val(loop.set, "x", inner);
  yxset_set_attr_val(inner, "back", loop.set);
  EXPECT_EQ(yxset_print_str(nullptr, 0, loop.set), nullptr);
  yxset_set_str(inner, "back", "cut");  // breaks the cycle so both are freed
}

TEST(YxSetText, SameNameOfAnotherObjectIsNotUsedAsReference) {
  // r.x and r.y are different objects both named c; r.z is r.x again. By
  // name alone the reader would take the newest c, r.y.
  Owned r(yxset_new("r"));
  yxset* c1 = yxset_new("c");
  yxset_set_str(c1, "k", "1");
  yxset* c2 = yxset_new("c");
  yxset_set_str(c2, "k", "2");
  yxset_set_attr_val(r.set, "x", c1);
  yxset_set_attr_val(r.set, "y", c2);
  yxset_set_attr_val(r.set, "z", c1);
  yxset_set_attr_val(r.set, "w", c2);
  const std::string text = print(r.set);
  EXPECT_EQ(text,
            "(r\n"
            "\t:x (c\n\t\t:k (1)\n\t)\n"
            "\t:y (c\n\t\t:k (2)\n\t)\n"
            "\t:z (c\n\t\t:k (1)\n\t)\n"
            "\t:w (c\n\t\t:k (2)\n\t)\n"
            ")\n");
  Owned back(yxset_parse_str(text.c_str()));
  ASSERT_NE(back.set, nullptr);
  EXPECT_STREQ(yxset_get_str(yxset_get_attr_create(back.set, "z", false), "k"), "1");
  EXPECT_STREQ(yxset_get_str(yxset_get_attr_create(back.set, "w", false), "k"), "2");
  EXPECT_EQ(qtest::SetShape(qtest::Sharing::kSplits).compare(r.set, back.set), "");
}

TEST(YxSetText, NamesThatReadBackAlikeAreNotConfused) {
  // a"b is written as "a'b", which reads back as the name of the second
  // object; the third value must not become a reference to it.
  Owned r(yxset_new("r"));
  yxset* quote = yxset_new("a\"b");
  yxset* apostrophe = yxset_new("a'b");
  yxset_set_attr_val(r.set, "x", quote);
  yxset_set_attr_val(r.set, "y", apostrophe);
  yxset_set_attr_val(r.set, "z", quote);
  yxset_set_attr_val(r.set, "w", apostrophe);
  yxset_set_attr_val(r.set, "v", apostrophe);
  const std::string text = print(r.set);
  EXPECT_EQ(text, "(r\n\t:x (\"a'b\")\n\t:y (\"a'b\")\n\t:z (\"a'b\")\n\t:w (\"a'b\")\n\t:v \"a'b\"\n)\n");
  Owned back(yxset_parse_str(text.c_str()));
  ASSERT_NE(back.set, nullptr);
  EXPECT_EQ(qtest::SetShape(qtest::Sharing::kSplits).compare(r.set, back.set), "");
}

TEST(YxSetText, CallerBufferKeepsTwoBytesSpare) {
  Owned s(yxset_parse_str("(a :b (1))"));
  const std::string text = print(s.set);
  std::vector<char> buf(text.size() + 3);
  ASSERT_NE(yxset_print_str(buf.data(), buf.size(), s.set), nullptr);
  EXPECT_EQ(std::string(buf.data()), text);
  EXPECT_EQ(yxset_print_str(buf.data(), text.size() + 2, s.set), nullptr);
  EXPECT_EQ(yxset_print_str(buf.data(), 2, s.set), nullptr);
}

TEST(YxSetText, ThreadBufferGrowsAndIsReused) {
  Owned s(yxset_new("big"));
  for (int i = 0; i < 500; i++) yxset_set_str(s.set, ("attribute" + std::to_string(i)).c_str(), "value");
  char* first = yxset_print_str(nullptr, 0, s.set);
  ASSERT_NE(first, nullptr);
  EXPECT_GT(strlen(first), 1000u);
  EXPECT_EQ(std::string(first, 5), "(big\n");
  EXPECT_GE(yxsetio_get_ctx()->out_size, strlen(first) + 3);
  char* second = yxset_print_str(nullptr, 0, s.set);
  EXPECT_EQ(second, first);
}

// Random graphs: names from a small pool (so that names repeat), values
// shared at random with objects made earlier anywhere in the graph.
class RandomGraph {
 public:
  explicit RandomGraph(unsigned seed) : rng_(seed) {}

  yxset* make() {
    made_.clear();
    path_.clear();
    return node(0);
  }

 private:
  const char* pick(const std::vector<const char*>& from) { return from[rng_() % from.size()]; }

  yxset* node(int depth) {
    static const std::vector<const char*> names = {"a", "b", "c", "", "x y", "q\"t", "q't", "_h", "0x1F", "n"};
    static const std::vector<const char*> attrs = {"", "", "k", "v", "_hidden", "long name", "k"};
    yxset* set = yxset_new(pick(names));
    made_.push_back(set);
    path_.push_back(set);
    int n = depth >= 6 ? 0 : static_cast<int>(rng_() % 5);
    YxAtom attr;
    for (int i = 0; i < n; i++) {
      yxset* value;
      if (rng_() % 3 == 0) {
        // An object made earlier anywhere, unless it is still being built
        // (it would close a loop).
        value = made_[rng_() % made_.size()];
        if (std::find(path_.begin(), path_.end(), value) != path_.end()) value = yxset_new(pick(names));
      } else {
        value = node(depth + 1);
      }
      yxatom_from_str(&attr, pick(attrs));
      yxset_add_attr(set, &attr, value);
      yxatom_release(&attr);
    }
    path_.pop_back();
    return set;
  }

  std::mt19937 rng_;
  std::vector<yxset*> made_;
  std::vector<yxset*> path_;
};

TEST(YxSetText, RandomGraphsRoundTrip) {
  for (unsigned seed = 1; seed <= 300; seed++) {
    RandomGraph gen(seed);
    Owned original(gen.make());
    for (int flags : {0, YXSET_PRINT_SKIP_HIDDEN}) {
      const std::string text = print(original.set, flags);
      ASSERT_NE(text, "<print failed>") << seed << errors();
      Owned first(yxset_parse_str(text.c_str()));
      ASSERT_NE(first.set, nullptr) << seed << errors() << "\n" << text;
      const std::string again = print(first.set, flags);
      // Leaving attributes out can leave an object whose attributes are all
      // gone: it reads back as one without any, which prints shorter. From
      // the second text on, printing what was read gives the same text.
      if (flags == 0) {
        ASSERT_EQ(again, text) << seed;
        // Nothing is merged, nothing but names changed; sharing that the
        // format cannot carry may split.
        EXPECT_EQ(qtest::SetShape(qtest::Sharing::kSplits).compare(original.set, first.set), "") << seed << "\n" << text;
      }
      Owned second(yxset_parse_str(again.c_str()));
      ASSERT_NE(second.set, nullptr);
      EXPECT_EQ(print(second.set, flags), again) << seed;
      EXPECT_EQ(qtest::SetShape(qtest::Sharing::kSame).compare(first.set, second.set), "") << seed << "\n" << text;
    }
  }
}

}  // namespace
