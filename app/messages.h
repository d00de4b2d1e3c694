#pragma once

#include <string>

#include "wave/wav_reader.h"

// The console's wording of what the readers report, and the one way names
// from outside (file names, paths) reach the console.

// What the console shows for a refused WAV file, newline included ("" for Ok).
// `chunk` names the chunk of a MissingPad.
std::string wavFailureMessage(WavStatus status, const WavChunkId& chunk = WavChunkId{});

// The same as a clause for a line of one's own: "Error: could not open wav
// file.\n" becomes "could not open wav file".
std::string wavFailureClause(WavStatus status, const WavChunkId& chunk = WavChunkId{});

// A file name or path as it may be shown: every control byte (below 0x20, and
// 0x7F) becomes '?', so a name can't move the cursor, clear the screen or fake
// a menu line. Other bytes, UTF-8 included, pass unchanged.
std::string printableText(const std::string& text);

// Whether a typed line (without its trailing newline) holds a control byte,
// such as the escape sequences arrow keys send.
bool holdsControlBytes(const std::string& text);
