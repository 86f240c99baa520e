/*
 * Keeps a Windows-style registry in SQLite, one database per hive, and answers with Win32 error
 * codes. A key is a row that names its parent's id; id 0 is the hive's root, which has no row. A
 * handle carries the shared connection, a key id and a write flag. Its operations check the
 * handle, begin a transaction, check that the key still exists and then run their statements; a
 * write lasts only if Commit is reached, since an early return rolls back. The typed getters and
 * setters convert bytes on top of QueryValue and SetValue.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fixed_paths.h"
#include "platform/utf8.h"
#include "platform/safe_path.h"
#include "platform/win32_errors.h"

namespace Norvane::registry {

// One open database per hive and process, shared by every handle on it. The
// mutex keeps one transaction at a time on the connection.
struct HiveDb {
  sqlite3* db = nullptr;
  // Set once after opening; the writing methods test it before they begin a transaction.
  bool readonly = false;
  // The process that opened the connection, compared with getpid() to notice a fork.
  pid_t pid = 0;
  std::mutex mutex;

  ~HiveDb() {
    // A connection inherited through fork() belongs to the parent.
    if (db && pid == getpid()) sqlite3_close_v2(db);
  }
};

namespace {

// Counted in UTF-16 units for one path component, not for the whole path: 255 pass, 256 are
// refused.
constexpr size_t kMaxKeyNameLength = 255;
// In milliseconds; it also bounds the retry loop around the WAL switch in OpenDatabase.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;

// Table layout. Names are stored as written and once more folded; the folded
// form carries the uniqueness and the enumeration order. Key ids are never
// reused, so a handle on a deleted key cannot reach a newer one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded)) WITHOUT ROWID;";

// ---- text ------------------------------------------------------------------

// Simple one-to-one case fold, fixed here rather than taken from the locale
// so that every process folds a stored name the same way.
char16_t Fold(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? c + 0x20 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // Capitals are the even ones here: 0x100 becomes 0x101, and 0x101 stays. 0x130 and 0x131, the
  // dotted capital and dotless small i, fall between the ranges and are left alone.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return (c % 2 == 0) ? c + 1 : c;
  // In these ranges the capital is the odd one: 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  // The accented Greek capitals have offsets of their own: 0x388 + 37 is 0x3AD.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  // The capital 0x3A3 also folds to 0x3C3, so all three sigmas compare equal.
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// UTF-8 to UTF-16. `strict` refuses anything that is not valid UTF-8; the
// lenient form reads back what Utf16ToUtf8 kept, including lone surrogates.
bool ToUtf16(std::string_view s, bool strict, std::u16string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t n;
    // The smallest code point that needs this many bytes. A lower result is an overlong form: C0
    // 80 decodes to 0, which is below 0x80, and is rejected.
    uint32_t min;
    if (b < 0x80) {
      cp = b, n = 1, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, n = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, n = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, n = 4, min = 0x10000;
    } else {
      if (strict) return false;
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // The length is tested before the loop, so a sequence cut off by the end of the text is not
    // read past it.
    bool ok = i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      uint8_t t = static_cast<uint8_t>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      cp = (cp << 6) | (t & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF;
    if (ok && strict && cp >= 0xD800 && cp <= 0xDFFF) ok = false;
    if (!ok) {
      if (strict) return false;
      out += u'\uFFFD';
      // Only one byte is skipped, so decoding picks up at the next possible start: E2 41 gives
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give 0xD83D and lower ten 0xDE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return true;
}

// Windows names may hold unpaired surrogates: kept, so a stored name reads
// back exactly. Folding never makes or unmakes a surrogate.
std::string Stored(std::u16string_view name) { return Utf16ToUtf8(name, true); }
// Folds before encoding, so that comparing the resulting bytes in SQL is the match that ignores
// case. A change to Fold would leave names already stored under their old folded form.
std::string Folded(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = Fold(c);
  return Utf16ToUtf8(folded, true);
}

// One step of a path in both forms: `folded` finds a key, and `name` is what gets written if the
// key has to be created.
struct Component {
  std::string name, folded;
};

uint32_t SplitPath(std::u16string_view path, std::vector<Component>& out) {
  out.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (!part.empty()) out.push_back({Stored(part), Folded(part)});
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// UTF-16LE bytes of a text, with or without its terminating zero.
void AppendUtf16(std::vector<uint8_t>& out, std::u16string_view s, bool withZero) {
  // Low byte first, whatever the host's order: U+20AC becomes AC 20.
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (withZero) out.insert(out.end(), 2, 0);
}

// ---- SQLite ----------------------------------------------------------------

uint32_t FromSqlite(int rc) {
  // Connections report extended codes, whose low byte is the primary code, so the variants of one
  // error map alike. A database still locked after the timeout falls to the default case.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A prepared statement with its parameters bound in order.
class Stmt {
 public:
  // The first error sticks: later binds do nothing and Step returns it, so a chain of calls needs
  // a single check at its end.
  Stmt(sqlite3* db, const char* sql) { error_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  // After a failed prepare the pointer is null, which sqlite3_finalize accepts.
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The counter moves with each bind, so the calls must come in the order of ?1, ?2 and so on in
  // the SQL.
  Stmt& Int(int64_t v) {
    if (error_ == SQLITE_OK) error_ = sqlite3_bind_int64(stmt_, ++bound_, v);
    return *this;
  }
  // SQLite copies the text, so the statement does not depend on the caller's string, often a
  // temporary such as Folded(name).
  Stmt& Text(const std::string& v) {
    if (error_ == SQLITE_OK)
      error_ = sqlite3_bind_text(stmt_, ++bound_, v.data(), static_cast<int>(v.size()),
                                 SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(const void* data, uint32_t size) {
    if (error_ != SQLITE_OK) return *this;
    // A null pointer would bind SQL NULL; an empty value is an empty blob.
    if (size == 0)
      error_ = sqlite3_bind_zeroblob(stmt_, ++bound_, 0);
    else
      error_ = sqlite3_bind_blob64(stmt_, ++bound_, data, size, SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return error_ != SQLITE_OK ? error_ : sqlite3_step(stmt_); }

  int64_t ColInt(int i) { return sqlite3_column_int64(stmt_, i); }
  std::string ColText(int i) {
    // The text is fetched before its length, because fetching may convert the column and change
    // the byte count.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, i)) : std::string();
  }
  std::vector<uint8_t> ColBlob(int i) {
    // SQLite gives a null pointer for a blob of length zero, which becomes an empty vector here.
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, i)) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int error_;
  int bound_ = 0;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One transaction on a hive under its process lock: a write takes the
// database's write lock at once, so concurrent writers queue instead of
// failing half-way.
class Txn {
 public:
  // lock_ is the first member, so the mutex is taken before BEGIN and released only after the
  // destructor has rolled back. The mutex is not recursive: a second Txn on the same hive in one
  // thread would deadlock while the first is alive.
  Txn(HiveDb& hive, bool write) : lock_(hive.mutex), db_(hive.db) {
    rc_ = Exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == SQLITE_OK;
  }
  ~Txn() {
    // Reached by read transactions too, which have nothing to commit.
    if (open_) Exec(db_, "ROLLBACK");
  }
  uint32_t Begun() const { return FromSqlite(rc_); }
  uint32_t Commit() {
    int rc = Exec(db_, "COMMIT");
    // A failed COMMIT leaves open_ set, so the destructor still rolls back.
    if (rc == SQLITE_OK) open_ = false;
    return FromSqlite(rc);
  }
  sqlite3* db() const { return db_; }

 private:
  std::lock_guard<std::mutex> lock_;
  sqlite3* db_;
  int rc_;
  bool open_ = false;
};

uint32_t KeyAlive(sqlite3* db, int64_t id) {
  // The root has no row to look for and cannot be deleted.
  if (id == 0) return ERROR_SUCCESS;
  Stmt s(db, "SELECT 1 FROM keys WHERE id = ?1");
  int rc = s.Int(id).Step();
  // A handle holds only a number, and another handle or process may have deleted the key since.
  // The check runs inside the caller's transaction, so its answer holds for the statements that
  // follow.
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : FromSqlite(rc);
}

// Child key id by folded name; 0 when absent.
uint32_t FindChild(sqlite3* db, int64_t parent, const Component& c, int64_t& id) {
  Stmt s(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
  int rc = s.Int(parent).Text(c.folded).Step();
  id = rc == SQLITE_ROW ? s.ColInt(0) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// Walks `path` from `from`; `found` is false when a key on the way is missing.
uint32_t Walk(sqlite3* db, int64_t from, const std::vector<Component>& path, int64_t& id,
              bool& found) {
  id = from;
  found = true;
  for (const auto& c : path) {
    // FindChild takes the parent by value, so `id` can be both the parent searched and the place
    // for the child found.
    if (uint32_t r = FindChild(db, id, c, id)) return r;
    // After a miss `id` is 0, the same number as the root, so callers must look at `found` before
    // they use it.
    if (id == 0) {
      found = false;
      break;
    }
  }
  return ERROR_SUCCESS;
}

// A row means yes and the end of the rows means no; neither is an error.
uint32_t HasRow(sqlite3* db, const char* sql, int64_t id, bool& has) {
  Stmt s(db, sql);
  int rc = s.Int(id).Step();
  has = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// For statements that take one id and return no rows. A DELETE that matches nothing succeeds as
// well.
uint32_t Run(sqlite3* db, const char* sql, int64_t id) {
  Stmt s(db, sql);
  int rc = s.Int(id).Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// ---- hive files ------------------------------------------------------------

std::string HiveFolder(Hive hive) {
  // The override comes first unless FixedSystemPaths() rules it out: with /tmp/r the hives lie in
  // /tmp/r/user and /tmp/r/machine. After that the machine's folder is fixed, and the user's is
  // sought in XDG_CONFIG_HOME, then HOME, then the password database.
  const char* root = FixedSystemPaths() ? nullptr : std::getenv("NORVANE_REGISTRY_ROOT");
  if (root && *root)
    return std::string(root) + (hive == Hive::CurrentUser ? "/user" : "/machine");
  if (hive == Hive::LocalMachine) return "/var/lib/norvane";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over, as the store would otherwise move with the working
  // directory.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/norvane";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = pw.pw_dir;
  }
  return home + "/.config/norvane";
}

// mkdir -p; folders made here get exactly `mode`, whatever the umask.
void MakeFolders(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    // For "/a/b" the cuts fall at 2 and 4, which makes "/a" and then "/a/b"; starting at 1 passes
    // over the leading slash.
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    // A folder that was already there keeps its mode. Failures are not reported here and show up
    // in the checks and opens that follow.
    if (mkdir(part.c_str(), mode) == 0) chmod(part.c_str(), mode);
  }
}

// Works in a fixed order: folder, checks, file, connection, journal mode, schema. `out` is set
// only at the very end, so callers never see a half-prepared connection.
uint32_t OpenDatabase(Hive hive, const std::string& folder, std::shared_ptr<HiveDb>& out) {
  const bool user = hive == Hive::CurrentUser;
  const std::string path = folder + "/registry.db";
  MakeFolders(folder, user ? 0700 : 0755);
  // Values here steer the system: only root and this user may have put
  // the store (and the folders above it) in place.
  if (const uint32_t r = CheckFolderChain(folder); r != ERROR_SUCCESS) return r;
  // The user's hive is the user's alone; the machine's is readable by all.
  const mode_t fileMode = user ? 0600 : 0644;
  // O_EXCL makes this succeed only for a file created here, so fchmod, which undoes the umask,
  // never changes an existing one. The empty file is a valid new database with user_version 0,
  // which leads to the schema step below.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
  if (fd >= 0) {
    fchmod(fd, fileMode);
    close(fd);
  }
  // A link, FIFO or folder at the path is no store; nor is a file others can write.
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // If the file could not be created above, it is still absent here and the hive reads as not
  // found.
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  const uint32_t trusted = CheckTrustedFile(fd);
  close(fd);
  if (trusted != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;

  auto hdb = std::make_shared<HiveDb>();
  hdb->pid = getpid();
  // Falls back to read-only by itself when the file cannot be written.
  int rc = sqlite3_open_v2(path.c_str(), &hdb->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite may hand out a connection even when opening fails; `hdb` already owns it and closes it
  // on this return.
  if (rc != SQLITE_OK) return FromSqlite(rc);
  sqlite3_extended_result_codes(hdb->db, 1);
  sqlite3_busy_timeout(hdb->db, kBusyTimeoutMs);
  hdb->readonly = sqlite3_db_readonly(hdb->db, "main") == 1;

  if (!hdb->readonly) {
    // The switch to WAL does not wait on the busy handler when another
    // process switches the same new file at that moment: wait here as long
    // as a write would.
    for (int waited = 0;; waited += 10) {
      rc = Exec(hdb->db, "PRAGMA journal_mode=WAL");
      // Any result but busy ends the loop at once, so other errors are not retried. In steps of 10
      // ms the sleeps add up to 5000 ms at most.
      if ((rc & 0xFF) != SQLITE_BUSY || waited >= kBusyTimeoutMs) break;
      sqlite3_sleep(10);
    }
    if (rc != SQLITE_OK) return FromSqlite(rc);
    // Readers without write access to the folder need the WAL files to
    // stay when the last writer closes.
    int persist = 1;
    if (!user) sqlite3_file_control(hdb->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }

  int version = 0;
  {
    // The block finalizes the statement, and ends the read it holds open, before the schema is
    // written.
    Stmt s(hdb->db, "PRAGMA user_version");
    rc = s.Step();
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    version = static_cast<int>(s.ColInt(0));
  }
  // A newer layout may follow rules this code does not know, so the file is refused, not guessed
  // at.
  if (version > kSchemaVersion) return ERROR_BADDB;
  if (version < kSchemaVersion) {
    // Temporary tables belong to the connection and not to the file, so the ordinary queries run
    // against them and find no rows.
    if (hdb->readonly) {
      // An empty hive that cannot be written: read it as empty.
      rc = Exec(hdb->db,
                "CREATE TEMP TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT,"
                " folded TEXT);"
                "CREATE TEMP TABLE vals(key INTEGER, name TEXT, folded TEXT, type INTEGER,"
                " data BLOB);");
      if (rc != SQLITE_OK) return FromSqlite(rc);
    } else {
      // Two processes may both have read version 0. The second waits at BEGIN IMMEDIATE, then
      // finds the tables in place, which IF NOT EXISTS accepts.
      Txn txn(*hdb, true);
      if (uint32_t r = txn.Begun()) return r;
      rc = Exec(hdb->db, kSchema);
      if (rc != SQLITE_OK) return FromSqlite(rc);
      // Written in the same transaction as the tables, so the version never shows up without them.
      rc = Exec(hdb->db, "PRAGMA user_version = 1");
      if (rc != SQLITE_OK) return FromSqlite(rc);
      if (uint32_t r = txn.Commit()) return r;
    }
  }
  out = std::move(hdb);
  return ERROR_SUCCESS;
}

uint32_t OpenHive(Hive hive, std::shared_ptr<HiveDb>& out) {
  static std::mutex mutex;
  // Weak pointers, so the last handle to go closes the connection and the next open makes a new
  // one. The key is the folder and not the hive, because the environment can change which folder a
  // hive means.
  static std::map<std::string, std::weak_ptr<HiveDb>> open;
  const std::string folder = HiveFolder(hive);
  // Held while the database is opened, so two threads cannot open the same folder twice.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = open.find(folder); it != open.end()) {
    // A child made by fork() finds its parent's connection in the map; it opens its own instead
    // and replaces the entry.
    if (auto hdb = it->second.lock(); hdb && hdb->pid == getpid()) {
      out = std::move(hdb);
      return ERROR_SUCCESS;
    }
  }
  if (uint32_t r = OpenDatabase(hive, folder, out)) return r;
  open[folder] = out;
  return ERROR_SUCCESS;
}

}  // namespace

std::string MachineHiveFolder() { return HiveFolder(Hive::LocalMachine); }

// ---- RegKey ----------------------------------------------------------------

RegKey::~RegKey() = default;

// Without a connection, Usable answers ERROR_INVALID_HANDLE for later calls on this handle.
void RegKey::Close() {
  db_.reset();
  id_ = 0;
  writable_ = false;
}

// Builds a temporary handle on the root, id 0, so that full paths and subkey paths share OpenFrom.
uint32_t RegKey::Open(Hive hive, std::u16string_view path, Access access, RegKey& out) {
  RegKey root;
  if (uint32_t r = OpenHive(hive, root.db_)) {
    out.Close();
    return r;
  }
  root.writable_ = true;
  return root.OpenFrom(path, access, false, out, nullptr);
}

uint32_t RegKey::Create(Hive hive, std::u16string_view path, Access access, RegKey& out,
                        Disposition* disposition) {
  RegKey root;
  if (uint32_t r = OpenHive(hive, root.db_)) {
    out.Close();
    // No hive and no way to make one.
    return r == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : r;
  }
  // Lets OpenFrom add missing keys; the handle given out takes its own write flag from `access`.
  root.writable_ = true;
  return root.OpenFrom(path, access, true, out, disposition);
}

uint32_t RegKey::OpenSubKey(std::u16string_view path, Access access, RegKey& out) const {
  return OpenFrom(path, access, false, out, nullptr);
}

uint32_t RegKey::CreateSubKey(std::u16string_view path, Access access, RegKey& out,
                              Disposition* disposition) const {
  return OpenFrom(path, access, true, out, disposition);
}

namespace {

// Handles are per process: a connection must not be used across fork().
uint32_t Usable(const std::shared_ptr<HiveDb>& db) {
  // A closed or never opened handle has a null pointer and is refused the same way.
  return db && db->pid == getpid() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace

uint32_t RegKey::OpenFrom(std::u16string_view path, Access access, bool create, RegKey& out,
                          Disposition* disposition) const {
  // The lambda brings all its returns to one place, so that any failure closes `out`. `out` is
  // assigned last, from a local key, since it may be the very handle this is called on.
  uint32_t r = [&]() -> uint32_t {
    if (uint32_t u = Usable(db_)) return u;
    std::vector<Component> parts;
    if (uint32_t e = SplitPath(path, parts)) return e;

    int64_t id = 0;
    bool found = false, created = false;
    {
      // Existing keys are found with a read transaction alone, without the database's write lock.
      // The block must end before the write transaction below, which takes the same mutex.
      Txn txn(*db_, false);
      if (uint32_t e = txn.Begun()) return e;
      if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
      if (uint32_t e = Walk(txn.db(), id_, parts, id, found)) return e;
    }
    if (!found) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      if (!writable_ || db_->readonly) return ERROR_ACCESS_DENIED;
      Txn txn(*db_, true);
      if (uint32_t e = txn.Begun()) return e;
      // Between the two transactions others may have deleted this key or created part of the path,
      // so the key is checked and every component looked up again.
      if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
      id = id_;
      for (const auto& c : parts) {
        int64_t child;
        if (uint32_t e = FindChild(txn.db(), id, c, child)) return e;
        if (child == 0) {
          Stmt s(txn.db(), "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
          int rc = s.Int(id).Text(c.name).Text(c.folded).Step();
          if (rc != SQLITE_DONE) return FromSqlite(rc);
          child = sqlite3_last_insert_rowid(txn.db());
          // The flag ends up describing the last component: for A\B with A present and B missing,
          // the key counts as new.
          created = true;
        } else {
          created = false;
        }
        id = child;
      }
      if (uint32_t e = txn.Commit()) return e;
    }
    // Tested after the lookup, so opening an absent key in a read-only hive reports that it was
    // not found, not that access was denied.
    if (access == Access::Write && db_->readonly) return ERROR_ACCESS_DENIED;
    if (disposition)
      *disposition = created ? Disposition::CreatedNewKey : Disposition::OpenedExistingKey;
    RegKey key;
    key.db_ = db_;
    key.id_ = id;
    key.writable_ = access == Access::Write;
    out = std::move(key);
    return ERROR_SUCCESS;
  }();
  if (r != ERROR_SUCCESS) out.Close();
  return r;
}

uint32_t RegKey::QueryValue(std::u16string_view name, uint32_t& type,
                            std::vector<uint8_t>& data) const {
  if (uint32_t u = Usable(db_)) return u;
  Txn txn(*db_, false);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  // Declared after `txn`, so the statement, still standing on its row, is finalized before the
  // rollback.
  Stmt s(txn.db(), "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
  int rc = s.Int(id_).Text(Folded(name)).Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  type = static_cast<uint32_t>(s.ColInt(0));
  data = s.ColBlob(1);
  return ERROR_SUCCESS;
}

uint32_t RegKey::QueryValue(std::u16string_view name, uint32_t* type, void* data,
                            uint32_t* size) const {
  // A buffer without a size has no known length. Null `data` with a size asks only for the length.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  uint32_t t;
  std::vector<uint8_t> bytes;
  if (uint32_t r = QueryValue(name, t, bytes)) return r;
  if (type) *type = t;
  if (!size) return ERROR_SUCCESS;
  const auto needed = static_cast<uint32_t>(bytes.size());
  // With room for 4 bytes and a value of 10, the caller gets 10 in *size and no data. The next
  // call is a transaction of its own, so the value may have grown again by then.
  if (data && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetValue(std::u16string_view name, uint32_t type, const void* data,
                          uint32_t size) const {
  if (uint32_t u = Usable(db_)) return u;
  // Null data with size 0 is allowed and stores an empty value.
  if (!data && size) return ERROR_INVALID_PARAMETER;
  if (!writable_ || db_->readonly) return ERROR_ACCESS_DENIED;
  Txn txn(*db_, true);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  // On a conflict the name is left alone: a value first written as "Path" keeps that spelling when
  // it is later set as "PATH".
  Stmt s(txn.db(),
         "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  int rc = s.Int(id_).Text(Stored(name)).Text(Folded(name)).Int(type).Blob(data, size).Step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  return txn.Commit();
}

uint32_t RegKey::DeleteValue(std::u16string_view name) const {
  if (uint32_t u = Usable(db_)) return u;
  if (!writable_ || db_->readonly) return ERROR_ACCESS_DENIED;
  Txn txn(*db_, true);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  Stmt s(txn.db(), "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
  int rc = s.Int(id_).Text(Folded(name)).Step();
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  // A DELETE that matches nothing still ends in SQLITE_DONE, so only the change count shows that
  // the value was absent.
  if (sqlite3_changes(txn.db()) == 0) return ERROR_FILE_NOT_FOUND;
  return txn.Commit();
}

uint32_t RegKey::DeleteKey(std::u16string_view path) const {
  if (uint32_t u = Usable(db_)) return u;
  std::vector<Component> parts;
  if (uint32_t e = SplitPath(path, parts)) return e;
  if (!writable_ || db_->readonly) return ERROR_ACCESS_DENIED;
  Txn txn(*db_, true);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  int64_t id;
  bool found;
  // An empty path means the handle's own key. Once that is deleted, further calls on the handle
  // return ERROR_KEY_DELETED.
  if (uint32_t e = Walk(txn.db(), id_, parts, id, found)) return e;
  if (!found) return ERROR_FILE_NOT_FOUND;
  if (id == 0) return ERROR_ACCESS_DENIED;  // the root stays
  bool hasSubKeys;
  if (uint32_t e = HasRow(txn.db(), "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1", id, hasSubKeys))
    return e;
  if (hasSubKeys) return ERROR_ACCESS_DENIED;
  // The schema has no link that cascades from keys to vals, so the values are removed explicitly,
  // in the same transaction as their key.
  if (uint32_t e = Run(txn.db(), "DELETE FROM vals WHERE key = ?1", id)) return e;
  if (uint32_t e = Run(txn.db(), "DELETE FROM keys WHERE id = ?1", id)) return e;
  return txn.Commit();
}

uint32_t RegKey::DeleteTree(std::u16string_view path) const {
  if (uint32_t u = Usable(db_)) return u;
  std::vector<Component> parts;
  if (uint32_t e = SplitPath(path, parts)) return e;
  if (!writable_ || db_->readonly) return ERROR_ACCESS_DENIED;
  Txn txn(*db_, true);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  int64_t id;
  bool found;
  if (uint32_t e = Walk(txn.db(), id_, parts, id, found)) return e;
  if (!found) return ERROR_FILE_NOT_FOUND;
  // Everything below the key, then the key's own values.
  static constexpr const char* kBelow =
      "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1"
      " UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id) ";
  static const std::string deleteValues =
      std::string(kBelow) + "DELETE FROM vals WHERE key IN below";
  static const std::string deleteKeys = std::string(kBelow) + "DELETE FROM keys WHERE id IN below";
  // Values go before keys: the set below is found by following parent links, and deleting the keys
  // first would leave nothing to follow.
  if (uint32_t e = Run(txn.db(), deleteValues.c_str(), id)) return e;
  if (uint32_t e = Run(txn.db(), deleteKeys.c_str(), id)) return e;
  if (uint32_t e = Run(txn.db(), "DELETE FROM vals WHERE key = ?1", id)) return e;
  // With an empty path the handle's key is emptied but stays; on the root this clears the whole
  // hive.
  if (!parts.empty())
    if (uint32_t e = Run(txn.db(), "DELETE FROM keys WHERE id = ?1", id)) return e;
  return txn.Commit();
}

uint32_t RegKey::EnumKey(uint32_t index, std::u16string& name) const {
  if (uint32_t u = Usable(db_)) return u;
  Txn txn(*db_, false);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  // The index is a position in folded order at the time of this call. Keys added or removed
  // between calls shift it: after index 0 is deleted, the former index 1 takes its place.
  Stmt s(txn.db(), "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
  int rc = s.Int(id_).Int(index).Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  // The lenient conversion has no failing path, so its result is not looked at.
  ToUtf16(s.ColText(0), false, name);
  return ERROR_SUCCESS;
}

uint32_t RegKey::EnumValue(uint32_t index, std::u16string& name, uint32_t* type,
                           std::vector<uint8_t>* data) const {
  if (uint32_t u = Usable(db_)) return u;
  Txn txn(*db_, false);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  // A value with the empty name sorts first, so it comes back at index 0. Positions shift between
  // calls as they do in EnumKey.
  Stmt s(txn.db(),
         "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2");
  int rc = s.Int(id_).Int(index).Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  ToUtf16(s.ColText(0), false, name);
  if (type) *type = static_cast<uint32_t>(s.ColInt(1));
  if (data) *data = s.ColBlob(2);
  return ERROR_SUCCESS;
}

uint32_t RegKey::QueryInfo(uint32_t* subKeys, uint32_t* values) const {
  if (uint32_t u = Usable(db_)) return u;
  Txn txn(*db_, false);
  if (uint32_t e = txn.Begun()) return e;
  if (uint32_t e = KeyAlive(txn.db(), id_)) return e;
  // Both counts are taken in one transaction and so describe the same state of the hive.
  const std::pair<uint32_t*, const char*> counts[] = {
      {subKeys, "SELECT count(*) FROM keys WHERE parent = ?1"},
      {values, "SELECT count(*) FROM vals WHERE key = ?1"},
  };
  for (const auto& [out, sql] : counts) {
    if (!out) continue;
    Stmt s(txn.db(), sql);
    int rc = s.Int(id_).Step();
    // count(*) yields one row even for no matches, so anything else is an error.
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    *out = static_cast<uint32_t>(s.ColInt(0));
  }
  return ERROR_SUCCESS;
}

// ---- typed helpers ---------------------------------------------------------

namespace {

uint64_t LittleEndian(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  // Runs from the last byte to the first: 01 02 gives 0x02 and then 0x0201. Callers check for 4 or
  // 8 bytes beforehand.
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// Text of a REG_SZ/REG_EXPAND_SZ value up to its first zero.
std::u16string TextOf(const std::vector<uint8_t>& b, size_t& pos) {
  std::u16string s;
  for (; pos + 1 < b.size(); pos += 2) {
    char16_t c = static_cast<char16_t>(b[pos] | (b[pos + 1] << 8));
    if (c == 0) {
      // Steps over the terminator, so that GetMultiString can go on with the next string from
      // here.
      pos += 2;
      return s;
    }
    s += c;
  }
  // Text without a terminator ends with the data, and an odd last byte is dropped.
  pos = b.size();
  return s;
}

}  // namespace

uint32_t RegKey::GetDword(std::u16string_view name, uint32_t& out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (uint32_t r = QueryValue(name, type, data)) return r;
  if (type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  // The type is stored apart from the data, so SetValue can store a REG_DWORD of any length; only
  // four bytes are read as a number.
  if (data.size() != 4) return ERROR_INVALID_DATA;
  out = static_cast<uint32_t>(LittleEndian(data));
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetDword(std::u16string_view name, uint32_t value) const {
  // Shifting fixes the byte order on any host: 0x01020304 is stored as 04 03 02 01.
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
  return SetValue(name, REG_DWORD, b, sizeof b);
}

uint32_t RegKey::GetQword(std::u16string_view name, uint64_t& out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (uint32_t r = QueryValue(name, type, data)) return r;
  if (type != REG_QWORD) return ERROR_UNSUPPORTED_TYPE;
  if (data.size() != 8) return ERROR_INVALID_DATA;
  out = LittleEndian(data);
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetQword(std::u16string_view name, uint64_t value) const {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, REG_QWORD, b, sizeof b);
}

uint32_t RegKey::GetString(std::u16string_view name, std::u16string& out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (uint32_t r = QueryValue(name, type, data)) return r;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  size_t pos = 0;
  // What was stored after the first zero is not returned, and variables in a REG_EXPAND_SZ come
  // back unexpanded.
  out = TextOf(data, pos);
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetString(std::u16string_view name, std::u16string_view value,
                           uint32_t type) const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> data;
  // The terminator counts towards the stored size: "ab" takes 6 bytes.
  AppendUtf16(data, value, true);
  return SetValue(name, type, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t RegKey::GetStringUtf8(std::u16string_view name, std::string& out) const {
  std::u16string text;
  if (uint32_t r = GetString(name, text)) return r;
  out = Utf16ToUtf8(text);
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetStringUtf8(std::u16string_view name, std::string_view value,
                               uint32_t type) const {
  std::u16string text;
  // Malformed UTF-8 is refused here, so it is not stored with replacement characters in its place.
  if (!ToUtf16(value, true, text)) return ERROR_INVALID_PARAMETER;
  return SetString(name, text, type);
}

uint32_t RegKey::GetMultiString(std::u16string_view name, std::vector<std::u16string>& out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (uint32_t r = QueryValue(name, type, data)) return r;
  if (type != REG_MULTI_SZ) return ERROR_UNSUPPORTED_TYPE;
  std::vector<std::u16string> list;
  size_t pos = 0;
  while (pos < data.size()) {
    std::u16string s = TextOf(data, pos);
    // An empty string marks the end of the list. Data that lacks this mark still gives the strings
    // it holds, because the loop also stops at the end of the data.
    if (s.empty()) break;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetMultiString(std::u16string_view name,
                                const std::vector<std::u16string>& value) const {
  std::vector<uint8_t> data;
  for (const auto& s : value) {
    // An empty string would read back as the end of the list, and a zero inside one would split it
    // in two.
    if (s.empty() || s.find(u'\0') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
    AppendUtf16(data, s, true);
  }
  // The mark that ends the list; an empty list is stored as these two bytes alone.
  data.insert(data.end(), 2, 0);
  return SetValue(name, REG_MULTI_SZ, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t RegKey::GetBinary(std::u16string_view name, std::vector<uint8_t>& out) const {
  uint32_t type;
  std::vector<uint8_t> data;
  if (uint32_t r = QueryValue(name, type, data)) return r;
  if (type != REG_BINARY) return ERROR_UNSUPPORTED_TYPE;
  out = std::move(data);
  return ERROR_SUCCESS;
}

uint32_t RegKey::SetBinary(std::u16string_view name, std::span<const uint8_t> value) const {
  // An empty span may carry a null pointer, which SetValue accepts with size 0.
  return SetValue(name, REG_BINARY, value.data(), static_cast<uint32_t>(value.size()));
}

}  // namespace Norvane::registry
