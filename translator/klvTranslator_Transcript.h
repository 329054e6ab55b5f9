// What was said and its translation, kept: every translation of a run with its local time and
// the source text when the engine gave one, appended to a file per day and shown as plain text or
// as SubRip subtitles.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace klv {

struct TklvTranscriptEntry {
  std::chrono::system_clock::time_point Time;
  std::string Source; // empty when the engine gave none
  std::string Translation;
};

// $XDG_DATA_HOME/klv-translator (XDG_DATA_HOME defaults to ~/.local/share).
std::string DefaultTranscriptFolder();
// The day's file in Folder: "YYYY-MM-DD.txt" of the entry's local date.
std::string TranscriptFileName(const std::string& folder, std::chrono::system_clock::time_point time);

// The lines of the entries: "HH:MM:SS [source] TEXT" (when there is a source), then
// "HH:MM:SS [translation] TEXT", in local time; line breaks in a text become blanks.
std::string TranscriptText(const std::vector<TklvTranscriptEntry>& entries);
// SubRip: one cue per translation, times counted from the first entry; a cue lasts while it is
// read (2 s, longer for a long text, 7 s at most) and ends when the next one begins.
std::string TranscriptSRT(const std::vector<TklvTranscriptEntry>& entries);

// Appends the entry's lines to its day's file in Folder (made, mode 0700; the file 0600).
// Raises EFOpenError naming the file and the system's reason when it cannot be written.
void AppendTranscript(const std::string& folder, const TklvTranscriptEntry& entry);

} // namespace klv
