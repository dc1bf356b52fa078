// The reason table. Texts are shown to the user as they stand.

#include "foundation/messaging/reason.h"

namespace {

// Turns the number of a disconnect or failure into the sentence shown to the user. The rows are
// constant data that reason_text walks from the top until a code matches, so a lookup needs no
// setup call and no lock. Each row pairs its code with a string literal, which is why the returned
// pointer stays valid for the whole run of the program.
struct reason_row {
  vell_client_reas_code code;
  const char* text;
};

// A code needs exactly one row: the search stops at the first match, so a second row with the same
// number would never be reached. The rows ascend for the reader's sake; the search does not depend
// on it. Gaps are allowed: 39 and 40 have no row and get the fallback text. Row 51 is compiled in
// only with QUILLAN_BUILD_CONTROL, so the same number can have a text in one build and none in
// another.
constexpr reason_row kReasons[] = {
    {24, "PPP successful"},
    {25, "PPP timed out"},
    {26, "LCP parameters rejected by server"},
    {27, "Wrong user name or password"},
    {28, "User has disconnected."},
    {29, "Session administratively terminated"},
    {30, "SSL initialization failed"},
    {31, "Failed to create buffer for sending packet"},
    {32, "Cannot establish connection to Quillan gateway. Try to reconnect."},
    {33, "Connection with Quillan Gateway lost. Try to reconnect."},
    {34, "Failed to create buffer for receiving packet"},
    {35, "Failed to create new link - allocation failed"},
    {36, "Loomwire initialization and configuration failed. Try to reconnect."},
    {37, "Routing table configuration failed. Try to reconnect."},
    {38, "Gateway Fingerprint verification failed. Please contact your system administrator."},
    {41, "Failed to allocate space for VNK initialization"},
    {42, "Failed to allocate structure for holding the ipcp_params on the tunnel"},
    {43, "Failed to initialize new link"},
    {44, "Failed to apply assigned homelane IP data. Please see help for more information."},
    {47, "User is already Connected. Consider rebooting the computer."},
    {48, "Unknown server disconnect received. Try to reconnect."},
    {49, "Suspend/Hibernate event received. User Disconnected."},
    {50, "User is Connected."},
#if defined(QUILLAN_BUILD_CONTROL)
    {51, "Access denied. This application cannot be launched in protected mode"},
#endif
    {201, "Authentication failed"},
    {202, "Failed to allocate IP. Please try again later."},
    {203, "Quillan failed to reconnect to gateway. Try to reconnect"},
    {204, "Quillan gateway is busy. Please try again later."},
    {205, "Quillan gateway is not available. Try to connect later."},
    {206, "User authentication expired."},
    {301, "Quillan failed to verify Gateway fingerprint due to internal error. Try to reconnect."},
    {302, "Gateway fingerprint was not verified by the user. Aborting connection."},
    {303, "Gateway was successfully verified by the user. Proceeding with connect..."},
    {304, "Quillan failed to verify Gateway fingerprint: Gateway CN was not provided."},
    {305, "Quillan failed to verify Gateway fingerprint: Gateway Fingerprint was not provided."},
    {306, "Quillan failed to verify Gateway fingerprint: Gateway CN is too long."},
    {307, "Quillan failed to verify Gateway fingerprint: Gateway Fingerprint is too long."},
    {323, "Quillan Service is down and could not be started. Consider rebooting the computer."},
    {324, "Quillan Service is started, but is not responding. Please try to connect again."},
    {325, "Quillan failed to connect. Please close Internet Explorer and try to connect again."},
    {326, "Quillan is taking a long time to connect. Try to connect again."},
    {341, "Quillan internal communication broken. Disconnected"},
    {342, "Quillan internal communication stopped. Disconnected"},
    {343, "Quillan internal communication failed to read data."},
    {344, "Quillan internal communication failed to write data."},
    {371, "Quillan Messaging layer failed to send message."},
    {372, "Internal error. Opaque is empty"},
    {373, "Received message(s) do(es) not fit into buffer"},
    {401, "Unknown reason"},
    {402, "Memory allocation failed"},
    {403, "Error working with registry"},
    {404, "Registry key doesn't exist"},
    {451, "User Authentication expired."},
    {452, "Network connection lost."},
    {453, "VPN Gateway reset all connections."},
    {454, "SSL Gateway reset all connections."},
    {455, "Quillan client has disconnected."},
    {457, "You have logged off Portavia portal. Quillan client is disconnected."},
    {458, "User Authentication failed."},
    {459, "Internal server error."},
    {461, "Possible identity theft. User credentials used from another client. Client disconnected."},
};

}  // namespace

// For 342 the loop passes the lower codes and returns the text beginning "Quillan internal
// communication stopped". For 51 in a build without that row it runs through the whole table and
// falls out at the end.
const char* reason_text(vell_client_reas_code code) {
  for (const reason_row& row : kReasons)
    if (row.code == code) return row.text;
  // A real string rather than null, so tcp_link::onerror can pass the result to the error callback
  // untested. It is not the text of row 401, which is a reason of its own.
  return "unknown";
}
