// The registry store: the per-user and machine hives of Windows, kept in one
// SQLite database per hive.
//
// Where the hives live:
//   current user  $XDG_CONFIG_HOME/norvane/registry.db (else ~/.config/norvane/),
//                 folder and file created owner-only;
//   machine       /var/lib/norvane/registry.db, readable by everyone.
// NORVANE_REGISTRY_ROOT, when set, moves them to $NORVANE_REGISTRY_ROOT/user/
// and $NORVANE_REGISTRY_ROOT/machine/ (read each time a hive is opened).
//
// Keys and values behave as on Windows:
// - Paths use backslashes; empty components are ignored, so a trailing
//   backslash is harmless. A key name holds at most 255 characters.
// - Key and value names compare case-insensitively. The fold covers ASCII,
//   Latin-1, Latin Extended-A, basic Greek and basic Cyrillic; other
//   characters compare exactly. A name keeps the case it was created with.
// - Value data are kept as the bytes given, with their Windows type. Text is
//   UTF-16LE with its terminating zero counted in the size, as
//   RegSetValueEx expects.
// - Subkeys and values are enumerated in the order of their folded names.
//
// Every call answers a Win32 code (platform/win32_errors.h). The common ones:
// ERROR_FILE_NOT_FOUND (key or value absent), ERROR_ACCESS_DENIED (write
// through a read handle, hive not writable, deleting a key that has
// subkeys), ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_KEY_DELETED (the
// handle's key was deleted), ERROR_INVALID_PARAMETER, ERROR_UNSUPPORTED_TYPE
// (typed getter on a value of another type), ERROR_INVALID_DATA (a value of
// the right type with a wrong size), ERROR_BADDB, ERROR_REGISTRY_IO_FAILED.
//
// Several processes and threads may use a hive at once; each write is its
// own transaction and waits up to 5 s for another writer. A handle belongs to
// the process that opened it (elsewhere it answers ERROR_INVALID_HANDLE); a
// process that forks should hold no open handle, and the child opens its own.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Norvane::registry {

// Value types, with their Windows numbers.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

enum class Hive { CurrentUser, LocalMachine };

// Write access includes reading.
enum class Access { Read, Write };

// RegCreateKeyEx's disposition.
enum class Disposition : uint32_t { CreatedNewKey = 1, OpenedExistingKey = 2 };

struct HiveDb;

// The folder of the machine hive (files that belong with it live there too).
std::string MachineHiveFolder();

// An open key. Move-only; closed when destroyed.
class RegKey {
 public:
  RegKey() = default;
  RegKey(RegKey&& other) noexcept = default;
  RegKey& operator=(RegKey&& other) noexcept = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey();

  // RegOpenKeyEx / RegCreateKeyEx on a hive's root. An empty path names the
  // root itself. Create makes every missing key of the path (even for Read
  // access, as Windows does) and reports whether the last one was new.
  [[nodiscard]] static uint32_t Open(Hive hive, std::u16string_view path, Access access, RegKey& out);
  [[nodiscard]] static uint32_t Create(Hive hive, std::u16string_view path, Access access, RegKey& out,
                         Disposition* disposition = nullptr);
  // The same, relative to this key. Creating a missing key needs Write access
  // on this handle.
  [[nodiscard]] uint32_t OpenSubKey(std::u16string_view path, Access access, RegKey& out) const;
  [[nodiscard]] uint32_t CreateSubKey(std::u16string_view path, Access access, RegKey& out,
                        Disposition* disposition = nullptr) const;

  bool IsOpen() const { return db_ != nullptr; }
  void Close();

  // RegQueryValueEx. `type` and `size` may be null. With `data` null and
  // `size` given, answers the size needed. A buffer smaller than the data
  // gives ERROR_MORE_DATA with the size needed in *size (data untouched).
  [[nodiscard]] uint32_t QueryValue(std::u16string_view name, uint32_t* type, void* data,
                      uint32_t* size) const;
  // The whole value at once.
  [[nodiscard]] uint32_t QueryValue(std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data) const;
  // RegSetValueEx: stores `size` bytes as given; replaces type and data of an
  // existing value (its name keeps its case).
  [[nodiscard]] uint32_t SetValue(std::u16string_view name, uint32_t type, const void* data,
                    uint32_t size) const;
  [[nodiscard]] uint32_t DeleteValue(std::u16string_view name) const;

  // RegDeleteKey: deletes the subkey (this key when `path` is empty) with its
  // values; refused with ERROR_ACCESS_DENIED while it has subkeys.
  [[nodiscard]] uint32_t DeleteKey(std::u16string_view path) const;
  // RegDeleteTree: deletes the subkey and everything below it; with an empty
  // path, every subkey and value of this key (the key itself stays).
  [[nodiscard]] uint32_t DeleteTree(std::u16string_view path) const;

  // RegEnumKeyEx / RegEnumValue: the index-th entry; ERROR_NO_MORE_ITEMS past
  // the end. `type` and `data` may be null.
  [[nodiscard]] uint32_t EnumKey(uint32_t index, std::u16string& name) const;
  [[nodiscard]] uint32_t EnumValue(uint32_t index, std::u16string& name, uint32_t* type = nullptr,
                     std::vector<uint8_t>* data = nullptr) const;
  // RegQueryInfoKey: numbers of subkeys and values. Either may be null.
  [[nodiscard]] uint32_t QueryInfo(uint32_t* subKeys, uint32_t* values) const;

  // Typed helpers. Getters refuse a value of another type with
  // ERROR_UNSUPPORTED_TYPE and leave `out` unchanged on failure.
  [[nodiscard]] uint32_t GetDword(std::u16string_view name, uint32_t& out) const;
  [[nodiscard]] uint32_t SetDword(std::u16string_view name, uint32_t value) const;
  [[nodiscard]] uint32_t GetQword(std::u16string_view name, uint64_t& out) const;
  [[nodiscard]] uint32_t SetQword(std::u16string_view name, uint64_t value) const;
  // REG_SZ or REG_EXPAND_SZ (not expanded); the text ends at its first zero.
  [[nodiscard]] uint32_t GetString(std::u16string_view name, std::u16string& out) const;
  // Stored with its terminating zero; `type` REG_SZ or REG_EXPAND_SZ.
  [[nodiscard]] uint32_t SetString(std::u16string_view name, std::u16string_view value,
                     uint32_t type = REG_SZ) const;
  // The same texts seen as UTF-8 (stored as UTF-16 all the same). Invalid
  // UTF-8 is refused with ERROR_INVALID_PARAMETER; an unpaired surrogate in
  // a stored text reads as U+FFFD.
  [[nodiscard]] uint32_t GetStringUtf8(std::u16string_view name, std::string& out) const;
  [[nodiscard]] uint32_t SetStringUtf8(std::u16string_view name, std::string_view value,
                         uint32_t type = REG_SZ) const;
  // REG_MULTI_SZ: each text with its zero, then one more zero. The list
  // cannot hold an empty text (ERROR_INVALID_PARAMETER); reading stops at
  // the first empty one.
  [[nodiscard]] uint32_t GetMultiString(std::u16string_view name, std::vector<std::u16string>& out) const;
  [[nodiscard]] uint32_t SetMultiString(std::u16string_view name, const std::vector<std::u16string>& value) const;
  [[nodiscard]] uint32_t GetBinary(std::u16string_view name, std::vector<uint8_t>& out) const;
  [[nodiscard]] uint32_t SetBinary(std::u16string_view name, std::span<const uint8_t> value) const;

 private:
  [[nodiscard]] uint32_t OpenFrom(std::u16string_view path, Access access, bool create, RegKey& out,
                    Disposition* disposition) const;

  std::shared_ptr<HiveDb> db_;
  int64_t id_ = 0;  // 0 is the hive's root
  bool writable_ = false;
};

}  // namespace Norvane::registry
