// PAC scripts evaluated by a JavaScript engine (Duktape): the script's
// FindProxyForURL(url, host) with the standard PAC functions, whose name
// lookups (dnsResolve, isResolvable, isInNet, myIpAddress) go through the
// proxy resolver. This is what the browser's automatic-proxy library and
// WinHTTP do with a script.
//
// Each evaluation runs in a heap of its own (no state is shared between
// calls or threads), limited to kPacHeapBytes of memory, on a thread of its
// own with the resolver current at its start. A script that has not
// answered within the time limit (kPacTimeLimitMs) fails the evaluation;
// the engine cannot interrupt it, so it keeps running on its thread until
// the process ends.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t kPacHeapBytes = 32u << 20;
constexpr unsigned kPacTimeLimitMs = 10000;

// The time limit of later evaluations (0: kPacTimeLimitMs).
void prx_pac_set_time_limit(unsigned ms);

// The script's answer for url and host into *result → 1; 0 on a script
// error, a missing FindProxyForURL, or an answer that is not a text
// (*error, when given, says which).
int prx_pac_evaluate(const std::string &script, const char *url, const char *host, std::string *result,
                     std::string *error = nullptr);
