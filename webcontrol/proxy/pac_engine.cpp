// PAC evaluation over Duktape.
#include "webcontrol/proxy/pac_engine.h"

#include <duktape.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync/sync.h"

#include "webcontrol/proxy/proxy_resolver.h"

namespace {

// The standard PAC functions that need no name service are plain script;
// dnsResolve and myIpAddress are ours (below).
const char kPacUtils[] = R"JS(
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function dnsDomainLevels(host) { return host.split('.').length - 1; }
function isPlainHostName(host) { return host.indexOf('.') == -1; }
function isResolvable(host) { return dnsResolve(host) != null; }
function localHostOrDomainIs(host, hostdom) {
  return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}
function convert_addr(ipchars) {
  var b = ipchars.split('.');
  return (((b[0] & 0xff) << 24) | ((b[1] & 0xff) << 16) | ((b[2] & 0xff) << 8) | (b[3] & 0xff)) >>> 0;
}
function isInNet(ipaddr, pattern, maskstr) {
  var test = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(ipaddr);
  if (test == null) {
    ipaddr = dnsResolve(ipaddr);
    if (ipaddr == null) return false;
  } else if (test[1] > 255 || test[2] > 255 || test[3] > 255 || test[4] > 255) {
    return false;
  }
  var host = convert_addr(ipaddr), pat = convert_addr(pattern), mask = convert_addr(maskstr);
  return ((host & mask) >>> 0) == ((pat & mask) >>> 0);
}
function shExpMatch(url, pattern) {
  pattern = pattern.replace(/[\\^$+(){}\[\]|]/g, '\\$&');
  pattern = pattern.replace(/\./g, '\\.').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + pattern + '$').test(url);
}
var pac_wdays = {SUN: 0, MON: 1, TUE: 2, WED: 3, THU: 4, FRI: 5, SAT: 6};
var pac_months = {JAN: 0, FEB: 1, MAR: 2, APR: 3, MAY: 4, JUN: 5, JUL: 6, AUG: 7, SEP: 8, OCT: 9, NOV: 10, DEC: 11};
function pac_gmt(args) { return args.length > 0 && args[args.length - 1] == 'GMT'; }
function weekdayRange() {
  var gmt = pac_gmt(arguments), n = arguments.length - (gmt ? 1 : 0);
  var d = new Date(), today = gmt ? d.getUTCDay() : d.getDay();
  var w1 = pac_wdays[arguments[0]], w2 = n > 1 ? pac_wdays[arguments[1]] : w1;
  if (w1 === undefined || w2 === undefined) return false;
  return w1 <= w2 ? (today >= w1 && today <= w2) : (today >= w1 || today <= w2);
}
function dateRange() {
  var gmt = pac_gmt(arguments), n = arguments.length - (gmt ? 1 : 0);
  var d = new Date();
  var now = [gmt ? d.getUTCFullYear() : d.getFullYear(), gmt ? d.getUTCMonth() : d.getMonth(),
             gmt ? d.getUTCDate() : d.getDate()];
  var lo = [], hi = [], i, kinds = [];
  function part(v) {
    if (typeof v == 'number' || /^\d+$/.test(v)) { v = +v; return v > 31 ? [0, v] : [2, v]; }
    return pac_months[v] !== undefined ? [1, pac_months[v]] : null;
  }
  var parts = [];
  for (i = 0; i < n; i++) { var p = part(arguments[i]); if (!p) return false; parts.push(p); }
  var half = parts.length == 1 ? 1 : parts.length / 2;
  if (parts.length != 1 && parts.length % 2) return false;
  var first = parts.slice(0, half), second = parts.length == 1 ? first : parts.slice(half);
  function key(ps, fill) {
    var k = [fill[0], fill[1], fill[2]];
    for (var j = 0; j < ps.length; j++) k[ps[j][0]] = ps[j][1];
    return k[0] * 10000 + k[1] * 100 + k[2];
  }
  var has = [false, false, false];
  for (i = 0; i < first.length; i++) has[first[i][0]] = true;
  var cur = (has[0] ? now[0] : 0) * 10000 + (has[1] ? now[1] : 0) * 100 + (has[2] ? now[2] : 0);
  var a = key(first, [0, 0, 0]), b = key(second, [0, 0, 0]);
  return a <= b ? (cur >= a && cur <= b) : (cur >= a || cur <= b);
}
function timeRange() {
  var gmt = pac_gmt(arguments), n = arguments.length - (gmt ? 1 : 0);
  var d = new Date();
  var h = gmt ? d.getUTCHours() : d.getHours(), m = gmt ? d.getUTCMinutes() : d.getMinutes();
  var s = gmt ? d.getUTCSeconds() : d.getSeconds(), now = h * 3600 + m * 60 + s, a, b;
  var v = [];
  for (var i = 0; i < n; i++) v.push(+arguments[i]);
  if (n == 1) return h == v[0];
  if (n == 2) { a = v[0] * 3600; b = v[1] * 3600 + 3599; }
  else if (n == 4) { a = v[0] * 3600 + v[1] * 60; b = v[2] * 3600 + v[3] * 60 + 59; }
  else if (n == 6) { a = v[0] * 3600 + v[1] * 60 + v[2]; b = v[3] * 3600 + v[4] * 60 + v[5]; }
  else return false;
  return a <= b ? (now >= a && now <= b) : (now >= a || now <= b);
}
)JS";

// One evaluation: its input, the resolver it uses (a copy, so a later
// change of the current resolver does not reach a running script), its
// heap's use of memory (the allocator refuses to grow past kPacHeapBytes)
// and its outcome.
struct heap_budget {
  // Sum of the sizes asked for by the blocks now live, without their headers; the three allocator
  // functions below keep it in step.
  std::size_t used = 0;
  // Kept with the budget because a script function gets only the Duktape context, and resolver_of
  // can reach this struct through the heap's allocator data.
  prx_resolver resolver;
};

// Shared by the waiting caller and the script's thread through a shared_ptr. The inputs are set
// before the thread starts; done, ok, result and error are written and read under lock.
struct pac_job {
  std::string script, url, host;
  heap_budget budget;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  int ok = 0;
  std::string result, error;
};

std::atomic<unsigned> g_time_limit_ms{kPacTimeLimitMs};

// 16 rather than the size of the number alone, so that the pointer handed to Duktape keeps the
// alignment malloc gave the block.
constexpr std::size_t kHeader = 16;  // the block's size, kept in front of it

void *budget_alloc(void *udata, duk_size_t size) {
  auto *b = static_cast<heap_budget *>(udata);
  if (size == 0) return nullptr;
  // The first test also keeps the sum from wrapping, as size and used are then both at most
  // kPacHeapBytes. With 30 MB in use, 2 MB more is granted and 3 MB is refused.
  if (size > kPacHeapBytes || b->used + size > kPacHeapBytes) return nullptr;
  auto *p = static_cast<unsigned char *>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHeader;
}

// Reads the size back from the header, so it must get a pointer that budget_alloc or
// budget_realloc returned; null is ignored.
void budget_free(void *udata, void *ptr) {
  if (!ptr) return;
  auto *b = static_cast<heap_budget *>(udata);
  unsigned char *p = static_cast<unsigned char *>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

// Follows the rules of realloc that Duktape relies on: null allocates, size 0 frees and returns
// null, and a failure leaves the old block and the count as they were.
void *budget_realloc(void *udata, void *ptr, duk_size_t size) {
  if (!ptr) return budget_alloc(udata, size);
  if (size == 0) {
    budget_free(udata, ptr);
    return nullptr;
  }
  auto *b = static_cast<heap_budget *>(udata);
  unsigned char *p = static_cast<unsigned char *>(ptr) - kHeader;
  std::size_t old;
  std::memcpy(&old, p, sizeof old);
  // Growth alone is checked, so a shrink passes whatever is in use. The old size is taken off
  // first: with 30 MB used, growing an 8 MB block to 10 MB gives 32 MB and passes, while 11 MB is
  // refused.
  if (size > old && (size > kPacHeapBytes || b->used - old + size > kPacHeapBytes)) return nullptr;
  auto *q = static_cast<unsigned char *>(std::realloc(p, size + kHeader));
  if (!q) return nullptr;
  // realloc carried the old size over in the header; without this store a later free would take
  // the wrong amount off used.
  std::memcpy(q, &size, sizeof size);
  b->used = b->used - old + size;
  return q + kHeader;
}

void fatal_handler(void *, const char *) {
  // Duktape calls this only for errors outside any protected call; every
  // call below is protected, so reaching it is a fault of ours.
  std::abort();
}

const prx_resolver &resolver_of(duk_context *ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<heap_budget *>(funcs.udata)->resolver;
}

// dnsResolve(name) gives the first address found as dotted text, or null when there is none, which
// isResolvable and isInNet in kPacUtils test for.
duk_ret_t js_dns_resolve(duk_context *ctx) {
  const char *name = duk_safe_to_string(ctx, 0);
  const prx_resolver &r = resolver_of(ctx);
  std::vector<std::uint32_t> found;
  char text[16] = {};
  if (r.resolve && r.resolve(r.arg, name, &found) && !found.empty())
    std::snprintf(text, sizeof text, "%s", prx_dotted(found[0]).c_str());
  if (*text)
    duk_push_string(ctx, text);
  else
    duk_push_null(ctx);
  return 1;
}

// An address of 0 counts as unknown, and the script then gets the loopback address instead of
// null.
duk_ret_t js_my_ip_address(duk_context *ctx) {
  const prx_resolver &r = resolver_of(ctx);
  std::uint32_t a = r.my_address ? r.my_address(r.arg) : 0;
  char text[16];
  std::snprintf(text, sizeof text, "%s", a ? prx_dotted(a).c_str() : "127.0.0.1");
  duk_push_string(ctx, text);
  return 1;
}

// With ctx given, the value on top of its stack is appended, so this must run before the error is
// popped or the heap destroyed. A null error is allowed.
void set_error(std::string *error, duk_context *ctx, const char *what) {
  if (!error) return;
  *error = what;
  if (ctx) {
    *error += ": ";
    *error += duk_safe_to_string(ctx, -1);
  }
}

// The evaluation itself, on the job's own thread.
int evaluate(pac_job *job, std::string *result, std::string *error) {
  const std::string &script = job->script;
  const char *url = job->url.c_str();
  const char *host = job->host.c_str();
  // The budget becomes the allocator data of this heap, for the count as well as for resolver_of,
  // so it must outlive the heap.
  duk_context *ctx = duk_create_heap(budget_alloc, budget_realloc, budget_free, &job->budget, fatal_handler);
  if (!ctx) {
    set_error(error, nullptr, "no memory for the script engine");
    return 0;
  }
  int ok = 0;
  // The two native functions are set first, then kPacUtils, then the PAC script; as all share one
  // global object, a script that defines a function of the same name replaces ours.
  duk_push_c_function(ctx, js_dns_resolve, 1);
  duk_put_global_string(ctx, "dnsResolve");
  duk_push_c_function(ctx, js_my_ip_address, 0);
  duk_put_global_string(ctx, "myIpAddress");
  if (duk_peval_string(ctx, kPacUtils) != 0) {
    set_error(error, ctx, "PAC functions");
  } else {
    duk_pop(ctx);
    duk_push_lstring(ctx, script.data(), script.size());
    duk_push_string(ctx, "pac");
    // Compiling takes the source and the name "pac" off the stack and leaves a function; calling
    // it runs the script's top level, which defines FindProxyForURL. Either failure leaves the
    // error on top for set_error.
    if (duk_pcompile(ctx, 0) != 0 || duk_pcall(ctx, 0) != 0) {
      set_error(error, ctx, "script");
    } else {
      duk_pop(ctx);
      if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        set_error(error, nullptr, "the script has no FindProxyForURL");
      } else {
        duk_push_string(ctx, url);
        duk_push_string(ctx, host);
        if (duk_pcall(ctx, 2) != 0) {
          set_error(error, ctx, "FindProxyForURL");
        } else if (!duk_is_string(ctx, -1)) {
          set_error(error, nullptr, "FindProxyForURL gave no text");
        } else {
          duk_size_t n = 0;
          // text belongs to the heap and must be copied before duk_destroy_heap.
          const char *text = duk_get_lstring(ctx, -1, &n);
          result->assign(text, n);
          ok = 1;
        }
      }
    }
  }
  duk_destroy_heap(ctx);
  return ok;
}

// The job's thread: the evaluation, then the outcome for the waiting caller.
// It holds its own reference to the job, so a caller that stopped waiting
// leaves nothing dangling.
plat::DWORD run_job(void *argument) {
  // Takes over the reference that prx_pac_evaluate put on the heap, then frees its holder; from
  // here job keeps the data alive for this thread.
  std::shared_ptr<pac_job> job(std::move(*static_cast<std::shared_ptr<pac_job> *>(argument)));
  delete static_cast<std::shared_ptr<pac_job> *>(argument);
  // The script runs with the lock free and fills locals: a timed wait has to take the lock again
  // before it can return, so holding it here would keep the caller past its limit.
  std::string result, error;
  int ok = evaluate(job.get(), &result, &error);
  // Declared after job, so the mutex is released before the last reference to it can go.
  std::lock_guard<std::mutex> l(job->lock);
  job->ok = ok;
  job->result = std::move(result);
  job->error = std::move(error);
  job->done = true;
  job->finished.notify_all();
  return 0;
}

}  // namespace

void prx_pac_set_time_limit(unsigned ms) { g_time_limit_ms = ms ? ms : kPacTimeLimitMs; }

// *result is written only when 1 is returned. *error, when given, becomes empty on success.
int prx_pac_evaluate(const std::string &script, const char *url, const char *host, std::string *result,
                     std::string *error) {
  if (!url || !host || !result) {
    set_error(error, nullptr, "no url, host or result");
    return 0;
  }
  auto job = std::make_shared<pac_job>();
  job->script = script;
  job->url = url;
  job->host = host;
  job->budget.resolver = prx_current_resolver();
  // The thread takes one void pointer, so a shared_ptr on the heap carries its reference; run_job
  // frees it, or the branch below does when no thread started.
  auto *handed = new std::shared_ptr<pac_job>(job);
  plat::HANDLE thread = plat::create_thread(nullptr, 0, run_job, handed, 0, nullptr);
  if (!thread) {
    delete handed;
    set_error(error, nullptr, "no thread for the script engine");
    return 0;
  }
  plat::close_handle(thread);  // the thread ends by itself
  std::unique_lock<std::mutex> l(job->lock);
  // The test of done covers a script that finished before the wait began and a wake-up without
  // cause.
  if (!job->finished.wait_for(l, std::chrono::milliseconds(g_time_limit_ms.load()), [&] { return job->done; })) {
    // A script that does not return keeps its thread and heap; the control
    // goes on without its answer.
    set_error(error, nullptr, "the script did not finish in time");
    return 0;
  }
  if (error) *error = job->error;
  if (job->ok) *result = job->result;
  return job->ok;
}
