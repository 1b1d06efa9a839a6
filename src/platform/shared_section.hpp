#pragma once
// A named shared-memory section that several processes map read-write.
//
// It behaves like a Windows paging-file mapping: the first opener creates it all zero and every
// later opener maps the same bytes, untouched. Openers need not be ours: any process that knows
// the name may hold the section, so opening never clears or resizes what others use, and closing
// never takes the section away from them. Whether the bytes found in an existing section are
// still somebody's is for the caller to judge (by their content and held_by).
//
// Linux: a POSIX shared-memory object. Section names are turned into POSIX names by one fixed
// rule (posix_section_name): a leading "Local\" is dropped (on Windows an unprefixed name already
// means the session-local namespace, so both spell the same section), every byte outside
// [A-Za-z0-9._-] becomes "%XX" (upper-case hex), "/" is put in front, and a name of the session
// (one without a namespace of its own such as "Global\") gets ".u" and the user's id at its end:
// a Windows session is one user's, so on Linux each user has a section of their own under the
// name, and no other user's object stands in its place. The rule is injective, so no two
// section names meet in one object: "Local\Tarvossa.eut2" -> "/Tarvossa.eut2.u1000" for uid
// 1000, "Global\X" -> "/Global%5CX". A new section is told from an existing one by exclusive
// creation.
// The object is never unlinked by open or close, since a process we cannot see may still map
// it; it outlives its last user, as a file would, and the next opener finds it existing.
// Its name is well known, so open refuses an object that another user owns or that group or
// others may open (another local user could otherwise drive the game through it), with an error
// that names the object, its owner and the way out. Windows: a "Local\" name is shared by every
// process of the session, another user's too (one started with runas), so an existing mapping
// is refused likewise unless this user, the administrators or the system own it and its access
// list grants nobody else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace drovara::platform {

class SharedSection {
 public:
  // Creates the section (all zero) or opens the existing one, grows it to at least `size` bytes
  // when it is smaller (never shrinking it, never changing its bytes), and maps `size` bytes
  // read-write. Returns null and fills `error` on failure.
  static std::unique_ptr<SharedSection> open(std::string_view name, std::size_t size, OsError& error);

  // Removes the name, so that the next open creates a new section. Those holding the old one keep
  // their mapping. Only for tools and tests that know nobody relies on the name any more; false
  // when there was nothing to remove. Windows: names vanish with their last handle, nothing to do.
  static bool remove(std::string_view name);

  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;
  ~SharedSection();

  // True when the section existed before this open (whoever made it), false when this open
  // created it.
  bool existed() const;
  std::uint8_t* data() const;
  std::size_t size() const;
  const std::string& name() const;

  // True while process `pid` runs and holds this very section (maps it). This is what a reused
  // process id cannot fake. A running process that this one may not inspect counts as holding
  // it; 0 and ids of no running process never do. Windows keeps no cheaply readable list of a
  // process's mappings: there every running process counts as holding it.
  bool held_by(std::uint32_t pid) const;

  // True while name() still names this very section, open to this user only: what a new open
  // of the name would map, so a view kept between looks sees what an opener would, and an
  // opener's checks still hold for it. Linux: the object under the name is this one (device and
  // inode), still this user's, open to no group or others and not shrunk below size(); a name
  // removed or made anew, or an object whose owner or mode changed, answers false. Windows: a
  // name stays with its section while any handle to it is open, and this one holds one until
  // close(). False once closed.
  bool still_named() const;

  // Unmaps; the section itself stays for its other holders. Safe to call twice.
  void close();

 private:
  struct Handle;
  explicit SharedSection(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The line that a caller logging only the failure (the plug-in) writes for a failed open:
// Windows' "CreateFileMappingW failed ({code})"; elsewhere the error's own text, which names the
// failed call, or the object, its owner and what to do.
std::string section_open_failure_line(const OsError& error);

// The POSIX object name (the Linux form, by the rule above) of a section name for the user with
// id `user`, or nothing when the result would be too long or the name is empty. Plain text:
// defined on every system.
std::optional<std::string> posix_section_name(std::string_view name, std::uint32_t user);

// The name under which the system keeps this user's section `name`: Linux the POSIX object name
// (the file /dev/shm followed by it); Windows the section name itself, which the system keeps in
// this user's session. None for a name no section can have, and on a system without sections.
std::optional<std::string> section_object_name(std::string_view name);

}  // namespace drovara::platform
