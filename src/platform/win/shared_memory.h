// Named shared memory between processes, standing in for named file mappings: the same names,
// as POSIX shared memory objects of mode 0600.
//
// Contract:
// - Create opens the named object or creates it zero-filled with the given size, and says
//   which happened (`alreadyExisted`, the ERROR_ALREADY_EXISTS of a file mapping). It says
//   "existed" only together with a mapping. An object that another Create has made but not
//   yet sized is waited for (up to a second) rather than refused.
// - An existing object is never resized: asking for more bytes than it has fails, and fewer
//   maps only the bytes asked for. An object owned by another user is refused.
// - The object's lifetime follows the file-mapping rule that the requesting processes rely
//   on: whoever created the name removes it when it closes its mapping, unless it chooses
//   otherwise (SetUnlinkOnClose). Openers never remove it.
// - Every failure writes one log line naming the object and returns no mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

class SharedMemory {
 public:
  // Create-or-open, mapped read-write. `alreadyExisted` tells whether the name was there.
  static std::optional<SharedMemory> Create(std::u16string_view name, std::size_t size,
                                            bool& alreadyExisted);
  // Opens an existing object only. Size 0 maps the whole object.
  static std::optional<SharedMemory> Open(std::u16string_view name, std::size_t size,
                                          bool writable);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::uint8_t* data() const { return m_data; }
  std::size_t size() const { return m_size; }

  // The creator's choice whether the name goes when this mapping is closed.
  void SetUnlinkOnClose(bool unlink) { m_unlinkOnClose = unlink; }
  // Removes the name now; mappings already open stay valid.
  void Unlink();

  // The POSIX object name for a mapping name: "/" and the scoped safe form of the name.
  static std::string ObjectName(std::u16string_view name);

 private:
  SharedMemory(std::string objectName, std::uint8_t* data, std::size_t size, bool unlinkOnClose);
  void Close();

  std::string m_objectName;
  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  bool m_unlinkOnClose = false;
};

}  // namespace zorvik
