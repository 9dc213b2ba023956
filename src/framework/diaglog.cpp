#include "framework/diaglog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <sstream>

#include "framework/runfiles.h"

namespace {

constexpr const char* kDefaultName = "Tavrel_Diag.xml";
constexpr const char* kEndMarker = "[end-entry]";
constexpr size_t kEndMarkerLength = 11;
constexpr const char* kPiNamespace = "http://www.wldelft.nl/fews/PI";
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kPiDiagSchema = "http://fews.wldelft.nl/schemas/version1.0/pi-schemas/pi_diag.xsd";

struct Prefix {
  const char* text;
  size_t length;
  int level;
};
constexpr Prefix kPrefixes[] = {{"FATAL: ", 7, DiagnosticsLog::FATAL},     {"ERROR: ", 7, DiagnosticsLog::ERROR},
                                {"WARNING: ", 9, DiagnosticsLog::WARNING}, {"INFO: ", 6, DiagnosticsLog::INFO},
                                {"DEBUG: ", 7, DiagnosticsLog::DEBUG},     {"SKIP: ", 6, DiagnosticsLog::SKIP}};

// A WARNING or an ERROR keeps its prefix on the console, where it would otherwise look like one more line
// of progress.
bool MarkedOnConsole(int level) { return level == DiagnosticsLog::WARNING || level == DiagnosticsLog::ERROR; }

// The diagnostics file of the process for WriteFatalFromSignalHandler, -1 when none is open.
std::atomic<int> g_emergencyFd{-1};

void WriteAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= size_t(n);
  }
}

const Prefix* FindPrefix(const char* text) {
  for (const Prefix& p : kPrefixes)
    if (std::strncmp(text, p.text, p.length) == 0) return &p;
  return nullptr;
}

// Length of a valid UTF-8 sequence starting at s (at most n bytes available), or 0 when the bytes there
// are not one.
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  size_t len;
  if (s[0] >= 0xC2 && s[0] <= 0xDF) len = 2;
  else if (s[0] >= 0xE0 && s[0] <= 0xEF) len = 3;
  else if (s[0] >= 0xF0 && s[0] <= 0xF4) len = 4;
  else return 0;
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  if (s[0] == 0xE0 && s[1] < 0xA0) return 0;  // overlong
  if (s[0] == 0xED && s[1] > 0x9F) return 0;  // surrogates
  if (s[0] == 0xF0 && s[1] < 0x90) return 0;  // overlong
  if (s[0] == 0xF4 && s[1] > 0x8F) return 0;  // above U+10FFFF
  return len;
}

}  // namespace

int DiagnosticsLog::LevelFromWord(const std::string& word) {
  std::string w;
  for (char c : word) w += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (w == "FATAL") return FATAL;
  if (w == "ERROR") return ERROR;
  if (w == "WARNING") return WARNING;
  if (w == "INFO") return INFO;
  return DEBUG;
}

std::string DiagnosticsLog::TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

// The description attribute must stay well-formed XML whatever is logged: markup characters become
// entities, line ends become ';', bytes that are not UTF-8 are taken as Latin-1 and written as their
// UTF-8 characters, and control characters that XML 1.0 forbids become '?'.
std::string DiagnosticsLog::Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '\n': out += ';'; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\'': out += "&apos;"; continue;
      case '"': out += "&quot;"; continue;
      case '\t':
      case '\r': out += static_cast<char>(c); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t len = Utf8SequenceLength(s + i, n - i)) {
      out.append(text, i, len);
      i += len - 1;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Runs of three or more dashes shrink to two.
  for (size_t p; (p = out.find("---")) != std::string::npos;) out.erase(p, 1);
  return out;
}

// The name a run takes when another process of the same working directory holds `name`: the process
// number before the extension ("Tavrel_Diag_4711.xml").
std::string DiagnosticsLog::NameOfProcess(const std::string& name, long processId) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  std::string result = hasExtension ? name.substr(0, dot) : name;
  result += '_';
  result += std::to_string(processId);
  if (hasExtension) result += name.substr(dot);
  return result;
}

// Opens `name` for this process alone: the file is locked (flock) before it is emptied, so that a run
// never empties the diagnostics file of another run that is still writing it (a second run of the same
// working directory, one refused because its output folder is held). The lock lasts as long as the
// descriptor, which the log keeps until it is closed; the kernel releases it when a process dies.
DiagnosticsLog::OpenResult DiagnosticsLog::OpenLocked(const std::string& name, int& error) {
  // Never waiting in open: a FIFO that no process reads refuses the open at once (ENXIO) instead of holding
  // the process before its first entry.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    error = errno;
    return OpenResult::Failed;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // A device (/dev/null, a terminal) is one file for every process of the machine, and it is never emptied:
  // a lock on it would send a second run that writes there to a name of its own beside it, in /dev.
  struct stat opened {};
  const bool device = ::fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode);
  int rc = 0;
  if (!device) {
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? OpenResult::Held : OpenResult::Failed;
  }
  lockFd_ = fd;
  fileBuffer_.Attach(fd);
  // A plain file that holds something is emptied only once the run has been accepted (AcceptFile): it may
  // be a file the run reads, or one of an earlier run that a refused run leaves as it was. Until then the
  // entries are held. A new file, or a device (/dev/stdout, /dev/full), takes them at once.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    held_ = true;
    file_.rdbuf(&heldEntries_);
  }
  return OpenResult::Opened;
}

DiagnosticsLog::DiagnosticsLog(const std::string& fileName, int highestLevel, std::ostream* console)
    : console_(console ? console : &std::cout), highestLevel_(highestLevel) {
  fileName_ = fileName.empty() ? kDefaultName : fileName;
  std::string notCreated, held;  // what the entries after the head say about the file the run writes
  int error = 0;
  OpenResult result = OpenLocked(fileName_, error);
  if (result == OpenResult::Failed) {
    std::ostream& con = *console_;
    con << "(mpi-rank " << std::setw(2) << processNumber_ << ") "
        << "\n ----- Warning -----\n error opening diagnostics output file " << fileName_ << std::endl;
    con << "(mpi-rank " << std::setw(2) << processNumber_ << ") "
        << "\nusing default name Tavrel_Diag.xml in actual working directory\n -------------------\n\n" << std::endl;
    const char* kind = NotRegularFile(fileName_, true);
    const std::string reason = !kind ? std::strerror(error)
                               : std::string(kind) == "a FIFO" ? "a FIFO that no process reads"
                                                               : std::string(kind) + ", not a regular file";
    notCreated = fileName_ + " (" + reason + ")";
    fileName_ = kDefaultName;
    result = OpenLocked(fileName_, error);
  }
  if (result == OpenResult::Held) {
    held = fileName_;
    fileName_ = NameOfProcess(fileName_, long(::getpid()));
    result = OpenLocked(fileName_, error);
  }
  if (result != OpenResult::Opened) {
    *console_ << "(mpi-rank " << std::setw(2) << processNumber_ << ") "
              << "Error opening diagnostics output file " << fileName_ << std::endl;
    throw 320;
  }
  WriteHead();
  if (!held_) {
    emergencyFd_ = lockFd_;
    g_emergencyFd.store(emergencyFd_);
  }
  // A misspelt or unreachable name is never passed over in silence: the user looks for the named file.
  if (!notCreated.empty())
    *this << "WARNING: the diagnostics file " << notCreated << " cannot be created: the entries of this process "
          << "are written to " << kDefaultName << " in the working directory" << "[end-entry]";
  if (!held.empty())
    *this << "WARNING: the diagnostics file " << held << " is held by another run that is still writing it "
          << "(in the same working directory): the entries of this process are written to " << fileName_
          << "[end-entry]";
}

bool DiagnosticsLog::FileBuffer::Drain() {
  const char* next = pbase();
  size_t left = size_t(pptr() - pbase());
  bool ok = fd_ >= 0 || left == 0;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd_, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    next += n;
    left -= size_t(n);
  }
  // What could not be written is dropped with the stream's bad state: nothing more goes to the file.
  setp(buffer_, buffer_ + sizeof buffer_);
  return ok;
}

DiagnosticsLog::FileBuffer::int_type DiagnosticsLog::FileBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int DiagnosticsLog::FileBuffer::sync() { return Drain() ? 0 : -1; }

void DiagnosticsLog::FileBuffer::Detach() {
  fd_ = -1;
  setp(buffer_, buffer_ + sizeof buffer_);
}

void DiagnosticsLog::WriteFatalFromSignalHandler(const char* const* lines, int count) {
  const int fd = g_emergencyFd.load();
  for (int i = 0; i < count; ++i) {
    WriteAll(STDOUT_FILENO, lines[i]);
    WriteAll(STDOUT_FILENO, "\n");
    if (fd < 0) continue;
    WriteAll(fd, "\t<line level=\"0\" description= \"");
    WriteAll(fd, lines[i]);
    WriteAll(fd, "\"/>\n");
  }
  if (fd >= 0) WriteAll(fd, "</Diag>\n");
}

void DiagnosticsLog::WriteHead() {
  file_ << "<?xml version='1.0' encoding='UTF-8'?>\n";
  file_ << "<Diag version=\"1.2\" xmlns=\"" << kPiNamespace << "\" \n";
  file_ << "xmlns:xsi=\"" << kXsiNamespace << "\" \n";
  file_ << "xsi:schemaLocation=\"" << kPiNamespace << " " << kPiDiagSchema << "\">\n";
  file_ << "\t<line level=\"3\" description= \"Tavrel start at " << TimeStamp() << "\"/>\n";
  file_.flush();
}

DiagnosticsLog::~DiagnosticsLog() { Close(); }

void DiagnosticsLog::AcceptFile() {
  if (!held_ || closed_) return;
  held_ = false;
  file_.rdbuf(&fileBuffer_);
  if (::ftruncate(lockFd_, 0) != 0) {
    file_.setstate(std::ios::badbit);
    return;
  }
  const std::string entries = heldEntries_.str();
  std::stringbuf().swap(heldEntries_);
  file_.write(entries.data(), std::streamsize(entries.size()));
  file_.flush();
  emergencyFd_ = lockFd_;
  g_emergencyFd.store(emergencyFd_);
}

void DiagnosticsLog::DropFile() {
  if (!held_ || closed_) return;
  held_ = false;
  closed_ = true;
  file_.rdbuf(&fileBuffer_);
  std::stringbuf().swap(heldEntries_);
  fileBuffer_.Detach();
  file_.clear();
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

bool DiagnosticsLog::Close() {
  if (closed_) return file_.good();
  // A run that ended before it was accepted: its entries (its refusal among them) are the file's now.
  AcceptFile();
  closed_ = true;
  if (emergencyFd_ >= 0) {
    int mine = emergencyFd_;
    g_emergencyFd.compare_exchange_strong(mine, -1);
    emergencyFd_ = -1;
  }
  bool ok = file_.good();
  if (ok) {
    if (!entryClosed_ && !suppressed_) file_ << "\"/>\n";
    file_ << "\t<line level=\"3\" description= \"Tavrel finished at " << TimeStamp() << "\"/>\n";
    file_ << "</Diag>\n";
    file_.flush();  // a failure sets the bad state
    ok = file_.good();
  }
  fileBuffer_.Detach();
  // The file is complete: another run may take it now. A close that fails (a file system that writes
  // back only then) is a failed write of the file too.
  if (lockFd_ >= 0 && ::close(lockFd_) != 0 && ok) {
    file_.setstate(std::ios::badbit);
    ok = false;
  }
  lockFd_ = -1;
  // Nothing more goes into the file; `entryClosed_` keeps later pieces from writing element heads.
  return ok;
}

void DiagnosticsLog::EndOpenLine() {
  if (processNumber_ == 0 && !closed_ && file_.good()) {
    file_ << "\"/>\n";
    file_.flush();
  }
}

void DiagnosticsLog::CaptureFatal(const std::string& piece) {
  if (level_ == FATAL && firstFatal_.empty()) fatalText_ += piece;
  if (errorEntry_) errorText_ += piece;
}

void DiagnosticsLog::BeginEntryCapture(const char* text) {
  if (level_ == FATAL && firstFatal_.empty()) {
    firstFatalPassesOn_ = passingOn_;
    errorBeforeFatal_.clear();
    if (passingOn_ && errorEntry_) {
      // The entry's text without its prefix and the blank lines around it, as the first FATAL entry's.
      size_t first = errorText_.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && errorText_.compare(first, 6, "ERROR:") == 0)
        first = errorText_.find_first_not_of(" \t\r\n", first + 6);
      if (first != std::string::npos)
        errorBeforeFatal_ = errorText_.substr(first, errorText_.find_last_not_of(" \t\r\n") - first + 1);
    }
  }
  errorEntry_ = level_ == ERROR || (text && std::strncmp(text, "ERROR:", 6) == 0);
  errorText_.clear();
}

void DiagnosticsLog::PassOnFailure(const char* entry) {
  passingOn_ = true;
  *this << entry << "[end-entry]";
  passingOn_ = false;
}

void DiagnosticsLog::EndFatalCapture() {
  if (level_ == FATAL && firstFatal_.empty()) {
    const size_t first = fatalText_.find_first_not_of(" \t\r\n");
    if (first != std::string::npos)
      firstFatal_ = fatalText_.substr(first, fatalText_.find_last_not_of(" \t\r\n") - first + 1);
  }
  fatalText_.clear();
}

void DiagnosticsLog::ConsoleLine(const std::string& text) {
  if (processNumber_ != 0) return;
  *console_ << text << '\n';
  console_->flush();
}

void DiagnosticsLog::WriteXml(const char* text) {
  std::string work;
  const Prefix* prefix = text ? FindPrefix(text) : nullptr;
  if (prefix) {
    EndFatalCapture();  // an entry left open ends where the next one begins
    level_ = prefix->level;
    ++entriesOfLevel_[level_];
    const bool wasOpen = !entryClosed_;
    const bool wasSuppressed = suppressed_;
    entryClosed_ = true;
    work = text + prefix->length;
    if (wasOpen && !wasSuppressed) EndOpenLine();
  } else {
    if (text) work = text;
    if (entryClosed_) level_ = DEBUG;
  }
  suppressed_ = highestLevel_ < level_;
  if (entryClosed_) {
    BeginEntryCapture(text);
    if (FileWritable()) file_ << "\t<line level=\"" << level_ << "\" description= \"";
    entryClosed_ = false;
  }
  const size_t marker = work.find(kEndMarker);
  if (marker != std::string::npos) work.erase(marker);
  xml_ = Escape(work);
  if (marker != std::string::npos) xml_ += "\"/>";
}

DiagnosticsLog& DiagnosticsLog::operator<<(const char* text) {
  if (!text) text = "";
  std::string piece = text;
  const size_t marker = piece.find(kEndMarker);
  const bool ends = marker != std::string::npos;
  if (ends) piece.erase(marker, kEndMarkerLength);
  if (const Prefix* p = FindPrefix(piece.c_str()); p && !MarkedOnConsole(p->level)) piece.erase(0, p->length);
  if (!piece.empty() && processNumber_ == 0) *console_ << piece;
  WriteXml(text);
  CaptureFatal(piece);
  if (FileWritable()) file_ << xml_;
  if (ends) {
    EndFatalCapture();
    *console_ << '\n';
    console_->flush();
    if (!suppressed_ && processNumber_ == 0 && !closed_ && file_.good()) {
      file_ << '\n';
      file_.flush();
    }
    entryClosed_ = true;
    suppressed_ = false;
  }
  return *this;
}

// A string object sets the level like a text but carries no end marker; it is escaped like every other
// piece so that the file stays well-formed.
DiagnosticsLog& DiagnosticsLog::operator<<(const std::string& text) {
  if (processNumber_ == 0) *console_ << text;
  const Prefix* prefix = FindPrefix(text.c_str());
  if (prefix) {
    WriteXml(text.c_str());  // sets level and closes an open entry
    xml_ = Escape(text.substr(prefix->length));
    CaptureFatal(text.substr(prefix->length));
  } else {
    const bool begins = entryClosed_;
    WriteXml(nullptr);
    if (begins && text.starts_with("ERROR:")) errorEntry_ = true;  // an error entry written without the blank
    xml_ = Escape(text);
    CaptureFatal(text);
  }
  if (FileWritable()) file_ << xml_;
  return *this;
}

void DiagnosticsLog::BeginNumber() { WriteXml(nullptr); }

DiagnosticsLog& DiagnosticsLog::operator<<(int value) { return *this << static_cast<long long>(value); }
DiagnosticsLog& DiagnosticsLog::operator<<(long value) { return *this << static_cast<long long>(value); }

DiagnosticsLog& DiagnosticsLog::operator<<(long long value) {
  if (processNumber_ == 0) *console_ << value;
  BeginNumber();
  if (FileWritable()) file_ << value;
  if (Capturing()) CaptureFatal(std::to_string(value));
  return *this;
}

DiagnosticsLog& DiagnosticsLog::operator<<(double value) {
  if (processNumber_ == 0) *console_ << value;
  BeginNumber();
  if (FileWritable()) file_ << value;
  if (Capturing()) {
    std::ostringstream text;
    text.copyfmt(*console_);
    text.width(0);
    text << value;
    CaptureFatal(text.str());
  }
  return *this;
}

DiagnosticsLog& DiagnosticsLog::operator<<(decltype(std::setw(0)) width) {
  *console_ << width;
  BeginNumber();  // an entry head written here must not take the width
  if (FileWritable()) file_ << width;
  return *this;
}

int ReportUnexpected(DiagnosticsLog* log, const std::string& where) {
  // Out of memory even the entry may fail: the code comes back all the same.
  try {
    try {
      throw;
    } catch (int code) {
      return code;
    } catch (const std::exception& e) {
      if (log) *log << "FATAL: unexpected exception in " << where << ": " << e.what() << "[end-entry]";
    } catch (...) {
      if (log) *log << "FATAL: unexpected exception of an unknown type in " << where << "[end-entry]";
    }
  } catch (...) {
  }
  return kUnexpectedExceptionCode;
}
