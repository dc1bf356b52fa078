// %NAME% expansion of environment variables.
#pragma once

// Returns text with every %NAME% replaced by the value of the environment
// variable NAME, or, when the process environment lacks it, by the Windows
// folder variable of that name (SystemRoot, ProgramFiles, TEMP, ...); an
// unknown name expands to nothing. A "%" without a closing "%" drops the
// rest of the text. The result (at most 1023 characters, cut there) is in a
// buffer of the calling thread, valid until its next call; null text gives "".
const char* YxExpandEnv(const char* text);
