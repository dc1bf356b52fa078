// PAC evaluation over Duktape.
#include "webcontrol/proxy/pac_engine.h"

#include <duktape.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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

// The heap's allocator, which refuses to grow past kPacHeapBytes.
struct heap_budget {
  std::size_t used = 0;
};

constexpr std::size_t kHeader = 16;  // the block's size, kept in front of it

void *budget_alloc(void *udata, duk_size_t size) {
  auto *b = static_cast<heap_budget *>(udata);
  if (size == 0) return nullptr;
  if (size > kPacHeapBytes || b->used + size > kPacHeapBytes) return nullptr;
  auto *p = static_cast<unsigned char *>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHeader;
}

void budget_free(void *udata, void *ptr) {
  if (!ptr) return;
  auto *b = static_cast<heap_budget *>(udata);
  unsigned char *p = static_cast<unsigned char *>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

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
  if (size > old && (size > kPacHeapBytes || b->used - old + size > kPacHeapBytes)) return nullptr;
  auto *q = static_cast<unsigned char *>(std::realloc(p, size + kHeader));
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  b->used = b->used - old + size;
  return q + kHeader;
}

void fatal_handler(void *, const char *) {
  // Duktape calls this only for errors outside any protected call; every
  // call below is protected, so reaching it is a fault of ours.
  std::abort();
}

duk_ret_t js_dns_resolve(duk_context *ctx) {
  const char *name = duk_safe_to_string(ctx, 0);
  std::uint32_t address;
  if (prx_resolve_first(name, &address))
    duk_push_string(ctx, prx_dotted(address).c_str());
  else
    duk_push_null(ctx);
  return 1;
}

duk_ret_t js_my_ip_address(duk_context *ctx) {
  const prx_resolver &r = prx_current_resolver();
  std::uint32_t a = r.my_address ? r.my_address(r.arg) : 0;
  duk_push_string(ctx, a ? prx_dotted(a).c_str() : "127.0.0.1");
  return 1;
}

void set_error(std::string *error, duk_context *ctx, const char *what) {
  if (!error) return;
  *error = what;
  if (ctx) {
    *error += ": ";
    *error += duk_safe_to_string(ctx, -1);
  }
}

}  // namespace

int prx_pac_evaluate(const std::string &script, const char *url, const char *host, std::string *result,
                     std::string *error) {
  if (!url || !host || !result) {
    set_error(error, nullptr, "no url, host or result");
    return 0;
  }
  heap_budget budget;
  duk_context *ctx = duk_create_heap(budget_alloc, budget_realloc, budget_free, &budget, fatal_handler);
  if (!ctx) {
    set_error(error, nullptr, "no memory for the script engine");
    return 0;
  }
  int ok = 0;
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
