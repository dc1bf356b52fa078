/*
 * Feeds small attribute schemas and sets parsed from text to SetVerifier, then compares the result
 * code and the callbacks that ran before it. The pointer handed to check reaches the callbacks as
 * their last argument, and through it they record what they saw. Further tests nest one verifier
 * inside another, look for its trace lines in a log file, and hold parse_dotted_quad against
 * inet_pton for plain addresses and against a table for looser forms. Each parsed set is released
 * by the test that parsed it.
 */
#include "foundation/data/set_verifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/data/yxset_io.h"
#include "foundation/log/qxerror.h"
#include "tests/support/state_root.h"

namespace {

// What the callbacks saw, in order: "attribute=value name".
struct Calls {
  std::vector<std::string> seen;
};

int record(const char* name, yxset* value, void* arg) {
  static_cast<Calls*>(arg)->seen.push_back(std::string(name) + "=" + yxset_name(value));
  return 0;
}

// Refuses the value named "bad" with -7.
int refuse_bad(const char* name, yxset* value, void* arg) {
  // Recording comes before the verdict, so a refused value still shows up in the list of calls.
  record(name, value, arg);
  return std::string(yxset_name(value)) == "bad" ? -7 : 0;
}

struct Rule {
  const char* name;
  int flags;
  SetVerifierCallback callback;
};

struct Case {
  const char* label;
  std::vector<Rule> schema;
  const char* text;
  // 0, one of the SETVERIFIER_ codes, or the non-zero value a callback returned, which check
  // passes on unchanged.
  int result;
  std::vector<std::string> calls;
};

// GoogleTest finds this by argument type and prints the label instead of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

const std::vector<Rule> kSchema = {
    {"version", 0, record},                                           // required
    {"cookie", SETVERIFIER_OPTIONAL, record},                         // optional, once
    {"range", SETVERIFIER_REPEATABLE, record},                        // required, repeatable
    {"note", SETVERIFIER_OPTIONAL | SETVERIFIER_REPEATABLE, record},  // optional, repeatable
};

class SetVerifierTable : public ::testing::TestWithParam<Case> {};

TEST_P(SetVerifierTable, GivesItsCodeAfterTheCallbacksInOrder) {
  const Case& c = GetParam();
  SetVerifier verifier(16);
  for (const Rule& r : c.schema) ASSERT_EQ(verifier.add(r.name, r.flags, r.callback), 0);
  yxset* set = yxset_parse_str(c.text);
  ASSERT_NE(set, nullptr) << c.text;
  Calls calls;
  EXPECT_EQ(verifier.check(set, &calls), c.result);
  EXPECT_EQ(calls.seen, c.calls);
  yxset_release(set);
}

// Problems met along the way end the check at once: in UnknownAfterTheRequired the walk stops at
// :extra, so :cookie never reaches its callback. A missing attribute is known only at the end, so
// RequiredMissing still lists both calls. A name added twice gives one call for one attribute and
// still SETVERIFIER_MISSING, even if the second rule is optional. The lambda turns each label into
// the test's name, so labels must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, SetVerifierTable,
    ::testing::Values(
        Case{"AllRequired", kSchema, "(m :version (1) :range (r1))", 0, {"version=1", "range=r1"}},
        Case{"WithOptionals", kSchema, "(m :cookie (c) :range (r1) :version (2) :note (n1) :note (n2))", 0,
             {"cookie=c", "range=r1", "version=2", "note=n1", "note=n2"}},
        Case{"RepeatableThreeTimes", kSchema, "(m :range (r1) :version (1) :range (r2) :range (r3))", 0,
             {"range=r1", "version=1", "range=r2", "range=r3"}},
        Case{"RequiredMissing", kSchema, "(m :range (r1) :cookie (c))", SETVERIFIER_MISSING, {"range=r1", "cookie=c"}},
        Case{"NothingAtAll", kSchema, "(m)", SETVERIFIER_MISSING, {}},
        Case{"UnknownAfterTheRequired", kSchema, "(m :version (1) :range (r1) :extra (e) :cookie (c))",
             SETVERIFIER_UNKNOWN, {"version=1", "range=r1"}},
        Case{"RequiredTwice", kSchema, "(m :version (1) :version (2) :range (r1))", SETVERIFIER_REPEATED, {"version=1"}},
        Case{"OptionalTwice", kSchema, "(m :cookie (a) :version (1) :cookie (b) :range (r))", SETVERIFIER_REPEATED,
             {"cookie=a", "version=1"}},
        Case{"CallbackRefuses",
             {{"a", 0, refuse_bad}, {"b", 0, record}},
             "(m :a (bad) :b (x))",
             -7,
             {"a=bad"}},
        Case{"CallbackResultIsTheResult",
             {{"a", SETVERIFIER_REPEATABLE, refuse_bad}, {"b", 0, record}},
             "(m :a (ok) :a (bad) :b (never))",
             -7,
             {"a=ok", "a=bad"}},
        Case{"ListMembers",
             {{"", SETVERIFIER_REPEATABLE, record}},
             "(m : (x) : (y))",
             0,
             {"=x", "=y"}},
        Case{"NoCallback",
             {{"a", 0, nullptr}, {"b", 0, record}},
             "(m :a (1) :b (2))",
             0,
             {"b=2"}},
        Case{"SameRequiredNameAddedTwice",
             {{"a", 0, record}, {"a", 0, record}},
             "(m :a (1))",
             SETVERIFIER_MISSING,
             {"a=1"}},
        Case{"AddedAgainAsOptional",
             {{"a", 0, record}, {"a", SETVERIFIER_OPTIONAL, record}},
             "(m :a (1))",
             SETVERIFIER_MISSING,
             {"a=1"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

TEST(SetVerifier, ChecksNestedObjectsWithItsOwnVerifier) {
  // As the tunnel does for hello_reply's ranges: an outer handler verifies
  // each member against an inner schema.
  struct Ranges {
    SetVerifier inner{8};
    std::vector<std::string> from_to;
  };
  Ranges ranges;
  // A lambda without captures converts to the plain callback type, so the Ranges object has to
  // travel through arg.
  ranges.inner.add("from", 0, [](const char*, yxset* v, void* arg) {
    static_cast<Ranges*>(arg)->from_to.push_back(std::string("from ") + yxset_name(v));
    return 0;
  });
  ranges.inner.add("to", 0, [](const char*, yxset* v, void* arg) {
    static_cast<Ranges*>(arg)->from_to.push_back(std::string("to ") + yxset_name(v));
    return 0;
  });
  SetVerifier outer(8);
  outer.add("", SETVERIFIER_REPEATABLE, [](const char*, yxset* v, void* arg) {
    Ranges* r = static_cast<Ranges*>(arg);
    // The inner check runs once for each member and starts afresh, so :from in the second range
    // does not count as repeated. Its failure code is replaced by -301, which is what the outer
    // check then returns.
    return r->inner.check(v, r) == 0 ? 0 : -301;
  });
  yxset* ok = yxset_parse_str("(range : ( :from (10.0.0.0) :to (10.0.0.255)) : ( :from (10.0.2.0) :to (10.0.2.9)))");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(outer.check(ok, &ranges), 0);
  EXPECT_EQ(ranges.from_to,
            (std::vector<std::string>{"from 10.0.0.0", "to 10.0.0.255", "from 10.0.2.0", "to 10.0.2.9"}));
  yxset_release(ok);
  yxset* bad = yxset_parse_str("(range : ( :from (10.0.0.0)))");
  EXPECT_EQ(outer.check(bad, &ranges), -301);
  yxset_release(bad);
}

class SetVerifierLog : public qtest::StateRootTest {};

TEST_F(SetVerifierLog, TracesUnderItsTopic) {
  const std::string log = root() + "/verifier.log";
  // Logging is set up before the verifier exists because add already writes one of the lines
  // looked for below.
  QxSetTopic("verifier", QX_LEVEL_INFO, 5);
  QxSetDbgOpt(QX_OPT_TOPIC);
  ASSERT_EQ(QxSetLog(log.c_str()), 1);
  SetVerifier verifier(8);
  verifier.add("version", 0, nullptr);
  yxset* set = yxset_parse_str("(m :version (1) :extra (2))");
  EXPECT_EQ(verifier.check(set, nullptr), SETVERIFIER_UNKNOWN);
  yxset_release(set);
  QxSetLog("");
  QxClearDbgOpt(QX_OPT_TOPIC);
  QxResetTopics();
  const std::string text = qtest::read_file(log);
  EXPECT_NE(text.find("[verifier] SetVerifier::add: Add handler for attribute version\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SetVerifier::check: Attribute version seen for the first time\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SetVerifier::check: Unrecognized attribute extra\n"), std::string::npos) << text;
}

// Packs four parts into network byte order, the order of in_addr.s_addr, which parse_dotted_quad
// is compared with.
uint32_t quad(unsigned a, unsigned b, unsigned c, unsigned d) {
  return htonl((a << 24) | (b << 16) | (c << 8) | d);
}

TEST(ParseDottedQuad, AgreesWithInetPtonOnAddresses) {
  for (const char* text : {"192.168.1.2", "0.0.0.0", "255.255.255.255", "10.0.0.1", "1.2.3.4", "127.0.0.1",
                           "172.16.254.3", "8.8.4.4", "100.64.0.0", "224.0.0.251"}) {
    in_addr expected;
    ASSERT_EQ(inet_pton(AF_INET, text, &expected), 1) << text;
    EXPECT_EQ(parse_dotted_quad(text), expected.s_addr) << text;
  }
}

TEST(ParseDottedQuad, LenientForms) {
  struct Lenient {
    const char* text;
    uint32_t address;
  };
  const Lenient cases[] = {
      {"192 168 1 2", quad(192, 168, 1, 2)},
      {"192\t168\n1 2", quad(192, 168, 1, 2)},
      {"10.1", quad(0, 0, 10, 1)},
      {"1.2.3", quad(0, 1, 2, 3)},
      {"1.2.3.256", quad(1, 2, 4, 0)},
      {"1.2.3.4.5", quad(1, 2, 3, 4)},  // reading stops after four parts
      {"1..3.4", quad(1, 0, 3, 4)},
      {"010.0.0.1", quad(10, 0, 0, 1)},  // decimal, not octal
      {"", 0},
      {"0.0.0.a", quad(0, 0, 0, 'a' - 48)},
  };
  for (const Lenient& c : cases) EXPECT_EQ(parse_dotted_quad(c.text), c.address) << c.text;
}

}  // namespace
