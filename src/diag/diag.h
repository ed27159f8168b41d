// The diagnostics bundle: a zip of build, settings, status and log ends, with secrets masked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/time.h"

namespace fh::diag {

// The download name: "fernhollow-<kind>-<host>-<YYYYMMDD-hhmmss>.zip", the time read in its own
// zone; every character of kind and host other than ASCII letters, digits, "-" and "_" becomes
// "-", and an empty host is "unknown".
std::string FileName(std::string_view kind, std::string_view host, const Time& t);

// This machine's name; empty when it cannot be read.
std::string Hostname();

// The document with every value under a secret key (one whose lower-cased name contains
// password, passphrase, token, secret, apikey or privatekey) replaced by "[redacted]", at any
// depth. Null and empty-string secrets stay as they are; a list under a secret key keeps its
// length with each element masked.
json::Value Redact(json::Value doc);

// Replaces "token=" and 8 or more of [0-9A-Za-z_-] by "token=[redacted]".
std::string MaskTokens(std::string_view text);
// Replaces every occurrence of each non-empty value by "[redacted]", longer values first so a
// secret that contains another is hidden whole.
std::string MaskValues(std::string_view text, std::vector<std::string> values);

class ZipWriter;

// Bundle writes a zip archive (Deflate) entry by entry into `out`, in one pass. No entry
// operation fails its caller: every failure becomes a line "<entry>: <error>" of errors.txt,
// written by Close. Not safe for concurrent use.
class Bundle {
 public:
  explicit Bundle(Writer& out);
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Writes the bytes as one entry.
  void Bytes(const std::string& name, std::string_view data);
  // The value as indented JSON.
  void JSON(const std::string& name, const json::Value& value);
  // The document after Redact, as indented JSON.
  void RedactedJSON(const std::string& name, const json::Value& doc);
  // The last 2 MiB of a text file with tokens masked; a missing file is left out silently.
  void FileTail(const std::string& name, const std::string& path);
  // The live log, its `rotated` generations (log.1 ...), the crash log and its previous copy.
  void Logs(const std::string& logPath, const std::string& crashPath, int rotated);
  // The tails of the `newest` most recently written files of `folder` and of each folder
  // directly below it, as "<prefix><relative path>" (a tool that writes one log per command
  // keeps many). A missing folder is left out silently.
  void NewestTails(const std::string& prefix, const std::string& folder, size_t newest);
  // Values that never reach the bundle in the clear: every file tail written afterwards shows
  // "[redacted]" in their place. Empty values are ignored.
  void MaskValues(std::vector<std::string> values);
  // Runs `fn`, which writes entries of its own; an error it returns becomes a failure line.
  void Section(const std::string& name, const std::function<Result<>()>& fn);
  // Writes errors.txt when anything failed, then finishes the archive.
  Result<> Close();

  const std::vector<std::string>& failures() const { return failures_; }

 private:
  void fail(const std::string& name, const std::string& text);
  std::unique_ptr<ZipWriter> zip_;
  std::vector<std::string> failures_;
  std::vector<std::string> secrets_;
};

}  // namespace fh::diag
