// PAC scripts evaluated by a JavaScript engine (Duktape): the script's
// FindProxyForURL(url, host) with the standard PAC functions, whose name
// lookups (dnsResolve, isResolvable, isInNet, myIpAddress) go through the
// proxy resolver. This is what the browser's automatic-proxy library and
// WinHTTP do with a script.
//
// Each evaluation runs in a heap of its own (no state is shared between
// calls or threads), limited to kPacHeapBytes of memory. A script that
// never returns is not stopped: the engine has no time limit.
#pragma once

#include <cstddef>
#include <string>

constexpr std::size_t kPacHeapBytes = 32u << 20;

// The script's answer for url and host into *result → 1; 0 on a script
// error, a missing FindProxyForURL, or an answer that is not a text
// (*error, when given, says which).
int prx_pac_evaluate(const std::string &script, const char *url, const char *host, std::string *result,
                     std::string *error = nullptr);
