// The one message channel of the process: every piece goes to the console as it comes, and grouped
// into entries by level it also goes to the diagnostics file (Delft-FEWS PI diagnostics XML).
#pragma once

#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

// The console shows the pieces without their level prefix, but for WARNING and ERROR, which keep it.
class DiagnosticsLog {
public:
  // Levels of entries; a piece that starts with one of these prefixes opens an entry of that level.
  enum Level { FATAL = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, SKIP = 5 };

  // An empty name means "Tavrel_Diag.xml". When neither the named file nor the default one in the working
  // directory can be created, throws the integer 320. `console` is standard output in the programs.
  // The file belongs to this process until it is closed (a lock on it): when another process that is still
  // running holds it, this one writes NameOfProcess(name) instead. Either change of name is told in a
  // WARNING entry, in the file and on the console.
  DiagnosticsLog(const std::string& fileName, int highestLevel, std::ostream* console = nullptr);
  ~DiagnosticsLog();
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  DiagnosticsLog& operator<<(const char* text);
  DiagnosticsLog& operator<<(const std::string& text);
  DiagnosticsLog& operator<<(int value);
  DiagnosticsLog& operator<<(long value);
  DiagnosticsLog& operator<<(long long value);
  DiagnosticsLog& operator<<(unsigned value) { return *this << static_cast<long long>(value); }
  DiagnosticsLog& operator<<(unsigned long value) { return *this << static_cast<long long>(value); }
  DiagnosticsLog& operator<<(double value);
  DiagnosticsLog& operator<<(char c) { const char s[2] = {c, 0}; return *this << s; }
  DiagnosticsLog& operator<<(decltype(std::setw(0)) width);

  // The file-side handling of a piece: level, suppression, element heads, escaping. Public because the
  // tests check the escaping through it; the text of the piece is left in xmlText().
  void WriteXml(const char* text);

  // A diagnostics file that is a plain file with content (an earlier run's, or a file the run reads) holds
  // the entries in memory until the run is accepted (its files are all known and none is another's):
  // AcceptFile empties the file and writes them. DropFile leaves the file as it was (it is a file of
  // another use): the entries reach the console only. Both do nothing once the file is accepted; Close
  // accepts a file still held.
  void AcceptFile();
  void DropFile();
  bool FileHeld() const { return held_; }

  // Writes the end of the file and closes it (the destructor does so when nobody did); false when the file
  // could not be written completely. Pieces after it reach the console only.
  bool Close();
  // The diagnostics file could not take a write (disk full, a write error): its entries since are lost.
  bool FileFailed() const { return !file_.good(); }
  // A write to the console failed (standard output closed by its reader, a full disk behind it).
  bool ConsoleFailed() const { return console_->fail(); }

  // The entries opened so far with the prefix of `level` (FATAL to SKIP), whatever the highest level of
  // the file: the console showed them all.
  long EntriesOfLevel(int level) const { return level >= FATAL && level <= SKIP ? entriesOfLevel_[level] : 0; }

  // The text of the first FATAL entry (without its prefix and the blank lines around it), empty before one:
  // the reason of a failed run, which later entries ("Exception NN caught ...") only pass on.
  const std::string& FirstFatal() const { return firstFatal_; }
  // Takes back the FATAL entries written since FirstFatal() was `before` as the reason: entries that only
  // announce another attempt (a grid whose open is retried) are no reason, and the entry that ends the
  // attempts, or a later failure once an attempt succeeds, is.
  void WithdrawFatalReason(const std::string& before) {
    if (!before.empty()) return;
    firstFatal_.clear();
    firstFatalPassesOn_ = false;
    errorBeforeFatal_.clear();
  }
  // Writes `entry`, a FATAL entry that only passes a failure on to the frame above ("FATAL: exceptions in
  // ModellApplication::init() caught!"): it names no reason.
  void PassOnFailure(const char* entry);
  // The reason of a failed run: the first FATAL entry (as FirstFatal()); when that one only passes the failure
  // on and the entry right before it reports an error (an ERROR entry, or one whose text begins "ERROR:",
  // which some failures write instead of a FATAL entry), that entry without its prefix.
  const std::string& FailureReason() const {
    return firstFatalPassesOn_ && !errorBeforeFatal_.empty() ? errorBeforeFatal_ : firstFatal_;
  }
  // A line for the console only (the file holds its content already).
  void ConsoleLine(const std::string& text);

  const std::string& fileName() const { return fileName_; }
  int highestLevel() const { return highestLevel_; }
  const std::string& xmlText() const { return xml_; }

  // Level word of "-diaglevel:" (any case) to a level; anything else is DEBUG.
  static int LevelFromWord(const std::string& word);
  // `name` with "_<processId>" before its extension.
  static std::string NameOfProcess(const std::string& name, long processId);
  // Local time as 2016-03-07T09:05:00.
  static std::string TimeStamp();
  // The escaping of a text for the description attribute (without the end-marker handling).
  static std::string Escape(const std::string& text);

  // For a signal handler that ends the process: writes each line (plain ASCII, no markup) as a FATAL
  // entry to the diagnostics file of the process and closes the document, and writes the lines to the
  // console, with async-signal-safe writes only. Entries still buffered are lost, the file stays
  // well-formed. Does nothing to the file when no log is open.
  static void WriteFatalFromSignalHandler(const char* const* lines, int count);

private:
  // The file's stream writes through the descriptor that holds its lock: a second open by name could reach
  // another file (one renamed into its place meanwhile) or wait on a FIFO whose reader has left.
  class FileBuffer : public std::streambuf {
  public:
    FileBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
    void Attach(int fd) { fd_ = fd; }
    // What is still buffered is dropped; the descriptor stays open for its owner.
    void Detach();

  protected:
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    bool Drain();
    int fd_ = -1;
    char buffer_[8192];
  };

  enum class OpenResult { Opened, Held, Failed };
  OpenResult OpenLocked(const std::string& name, int& error);
  void BeginNumber();
  void WriteHead();
  void EndOpenLine();
  void CaptureFatal(const std::string& piece);
  void EndFatalCapture();
  // At the start of every entry: notes whether the entry that ended reported an error, when the new one is
  // the first FATAL entry, and whether the new one reports an error (`text` its first piece, null for a
  // number).
  void BeginEntryCapture(const char* text);
  bool Capturing() const { return (level_ == FATAL && firstFatal_.empty()) || errorEntry_; }
  bool FileWritable() const { return processNumber_ == 0 && !closed_ && file_.good() && !suppressed_; }

  int lockFd_ = -1;       // the file's lock, held until Close
  int emergencyFd_ = -1;  // the locked descriptor (it appends), for WriteFatalFromSignalHandler
  bool closed_ = false;
  int processNumber_ = 0;
  int processCount_ = 1;
  FileBuffer fileBuffer_;
  std::ostream file_{&fileBuffer_};
  bool held_ = false;
  std::stringbuf heldEntries_;
  std::ostream* console_;
  bool entryClosed_ = true;
  bool suppressed_ = false;
  int level_ = 0;
  std::string xml_;
  std::string fileName_;
  int highestLevel_ = DEBUG;
  long entriesOfLevel_[SKIP + 1] = {};
  std::string fatalText_;   // the console text of the FATAL entry being written, while none came before
  std::string firstFatal_;
  bool passingOn_ = false;           // PassOnFailure is writing its entry
  bool firstFatalPassesOn_ = false;  // the first FATAL entry only passed a failure on
  bool errorEntry_ = false;          // the entry being written reports an error
  std::string errorText_;            // its console text
  std::string errorBeforeFatal_;     // the text of the error entry right before the first FATAL entry
};

// The one way a fatal condition is reported: the pieces form one entry, which must begin with "FATAL: ",
// then the integer code is thrown. Callers keep the message text where the fault is detected.
template <class... Pieces>
[[noreturn]] void ThrowFatal(DiagnosticsLog* log, int code, const Pieces&... pieces) {
  if (log) {
    (*log << ... << pieces);
    *log << "[end-entry]";
  }
  throw code;
}

// The code of an exception that is no code of the model (std::bad_alloc and the like): the exit status the
// program gives such exceptions.
inline constexpr int kUnexpectedExceptionCode = 250;

// Called in a catch (...) handler of a model that reports its failures through an error code, after the
// handler of the integer codes: names the exception in a FATAL entry with `where` (the model it came
// from) and returns kUnexpectedExceptionCode, so that the run ends with the status of such exceptions
// and not with a code that means something else. The object stays whole and can be destroyed.
int ReportUnexpected(DiagnosticsLog* log, const std::string& where);

// The frame of the work of a model that reports its failures through an error code (its construction, its
// tracer set-up): runs `body`; an integer code thrown inside goes to `error`, any other exception is named
// by ReportUnexpected and gives kUnexpectedExceptionCode. When the body ends normally `error` keeps what it
// holds. `where` (the module name, which the body may set) is read only when an exception arrives.
template <class Body>
void CaptureFailure(int& error, DiagnosticsLog* log, const std::string& where, Body&& body) {
  try {
    body();
  } catch (int code) {
    error = code;
  } catch (...) {
    error = ReportUnexpected(log, where);
  }
}
