// The clipboard of a session (OpenClipboard, EmptyClipboard, CloseClipboard,
// SetClipboardData, GetClipboardData, IsClipboardFormatAvailable).
//
// What callers may rely on:
// - Each session has one clipboard, kept under the state root in
//   <root>/clipboard/<session>/ (the session of the calling process, as
//   process_session_id of platform/ntobj gives it: 0 for root, else the
//   console session). Every process of the session sees the same contents;
//   they outlast the processes that put them there, as the registry's do.
// - One thread at a time has the clipboard open, in any process of the
//   session: open_clipboard by another thread, here or in another process,
//   fails with ERROR_ACCESS_DENIED until the opener closes it (or its thread
//   or process ends, which closes it). The opening thread may open it again
//   (TRUE, still one close).
// - empty_clipboard, set_clipboard_data, get_clipboard_data and
//   close_clipboard work only on the thread that has the clipboard open;
//   otherwise they fail with ERROR_CLIPBOARD_NOT_OPEN. empty_clipboard
//   removes every format; set_clipboard_data replaces one format's bytes
//   whole (a reader never sees half of them).
// - is_clipboard_format_available needs no open clipboard.
// - Formats are numbers (CF_TEXT 1, CF_UNICODETEXT 13, ...); the data are
//   the bytes given, with nothing added (CF_TEXT as the caller's narrow
//   characters, its NUL included when the caller gives it). There are no
//   memory handles, no delayed rendering, no clipboard viewers and no
//   owner window messages; the owner window given to open_clipboard is
//   accepted and not used.
//
// Why not the X selection when a display exists: an X selection is not a
// store but a promise by a live client, which must stay connected and
// answer requests from its event loop; the control, the tunnel service and
// the tools have no X connection or event loop, the tests run without a
// display, and a selection is lost when its owner exits, while Windows'
// clipboard keeps its contents. The file store gives one behaviour with or
// without a display.
#pragma once

#include <cstddef>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/error/error.h"
#include "platform/wintypes/wintypes.h"

namespace plat {

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;

BOOL open_clipboard(HWND owner);
BOOL empty_clipboard();
BOOL close_clipboard();
// Puts `size` bytes at `data` on the clipboard as `format` (not 0).
BOOL set_clipboard_data(UINT format, const void* data, std::size_t size);
// The bytes of `format`; FALSE with ERROR_FILE_NOT_FOUND when the clipboard
// holds no such format.
BOOL get_clipboard_data(UINT format, std::string* data);
BOOL is_clipboard_format_available(UINT format);

}  // namespace plat
