/*
 * Implements the file helpers on Windows, where access is decided by an ACL instead of mode bits.
 * applyOwnerOnly builds and sets the restricted list, and both WriteFile and RestrictToOwner go
 * through it; IsOwnerOnly reads a list back and looks for broad groups in it.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/files.h"
#include "base/unique_handle.h"

namespace fh {
namespace {

// The agent's own account, Administrators and SYSTEM, full control; nothing inherited.
Result<> applyOwnerOnly(const std::filesystem::path& p, bool isDir) {
  UniqueHandle token;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return OsError("open process token", LastError());
  token.reset(raw);
  // A user's SID varies in length, so the first call only asks for the size. It is expected to
  // fail; the second call is the one that is checked.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return OsError("read process token", LastError());
  }
  // The SID lies inside buf, so buf has to stay alive and unchanged until the ACL is built.
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;

  BYTE adminsBuf[SECURITY_MAX_SID_SIZE];
  BYTE systemBuf[SECURITY_MAX_SID_SIZE];
  // The sizes go in as the buffers' capacity and come back as the length used.
  DWORD adminsSize = sizeof adminsBuf;
  DWORD systemSize = sizeof systemBuf;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsBuf, &adminsSize) ||
      !::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemBuf, &systemSize)) {
    return OsError("build well-known SIDs", LastError());
  }
  // On a folder both flags pass the entries on to files and subfolders created in it later; a file
  // has nothing to pass on.
  DWORD inherit = isDir ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : NO_INHERITANCE;
  EXPLICIT_ACCESSW ea[3] = {};
  PSID sids[3] = {user, adminsBuf, systemBuf};
  for (int i = 0; i < 3; ++i) {
    ea[i].grfAccessPermissions = GENERIC_ALL;
    ea[i].grfAccessMode = SET_ACCESS;
    ea[i].grfInheritance = inherit;
    ea[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // With TRUSTEE_IS_SID this field carries a SID pointer, not text, hence the cast.
    ea[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  LocalPtr<ACL> acl;
  // No old ACL is passed in, so the new one holds just these three entries. The call returns its
  // error directly, not through GetLastError, as does SetNamedSecurityInfoW below.
  if (DWORD rc = ::SetEntriesInAclW(3, ea, nullptr, acl.out()); rc != ERROR_SUCCESS) {
    return OsError("build ACL", {static_cast<int>(rc), std::system_category()});
  }
  std::wstring path = p.wstring();
  // The PROTECTED flag cuts off entries inherited from the parent folder, which would otherwise
  // still apply beside these three. Owner and group are not changed.
  DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     acl.get(), nullptr);
  if (rc != ERROR_SUCCESS) {
    return OsError("set ACL on " + PathToUtf8(p), {static_cast<int>(rc), std::system_category()});
  }
  return {};
}

}  // namespace

Result<> WriteFile(const std::filesystem::path& p, std::string_view data, FileMode mode) {
  UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return OsError("open " + PathToUtf8(p), LastError());
  // The restriction comes before the first byte, so the data never lies in the file under the ACL
  // it was opened with. kReadable leaves that ACL alone.
  if (mode == FileMode::kOwnerOnly) {
    if (auto r = applyOwnerOnly(p, false); !r) return r;
  }
  const char* at = data.data();
  size_t left = data.size();
  while (left > 0) {
    // The Windows call counts in a DWORD, so large data goes out in pieces of at most 0x40000000
    // bytes (1 GiB): 2.5 GiB takes three calls if each piece is written whole.
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD n = 0;
    // The leading :: picks the Windows function; the plain name would mean the function being
    // defined here.
    if (!::WriteFile(h.get(), at, chunk, &n, nullptr)) return OsError("write " + PathToUtf8(p), LastError());
    at += n;
    left -= n;
  }
  if (!::FlushFileBuffers(h.get())) return OsError("flush " + PathToUtf8(p), LastError());
  return {};
}

bool IsLinkOrReparsePoint(const std::filesystem::path& p) {
  // Only reparse points that stand for another name (symbolic links, junctions, mount points)
  // redirect a write; cloud placeholders and deduplicated files are reparse points too and
  // hold their own data.
  WIN32_FIND_DATAW fd;
  // This reads the directory entry of the name itself, so a link is not followed.
  HANDLE h = ::FindFirstFileW(p.wstring().c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::FindClose(h);
  // dwReserved0 holds a reparse tag only when the attribute is set, so the attribute is tested
  // first.
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(fd.dwReserved0);
}

void RestrictNewFiles() {}

Result<> RestrictToOwner(const std::filesystem::path& p, bool isDir) {
  return applyOwnerOnly(p, isDir);
}

bool IsOwnerOnly(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  LocalPtr<void> sd;
  std::wstring path = p.wstring();
  // dacl points into the descriptor held by sd, so sd has to outlive the loop. A null DACL grants
  // everyone full access and therefore counts as not owner-only.
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(sd.out())) != ERROR_SUCCESS ||
      dacl == nullptr) {
    return false;
  }
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  BYTE users[SECURITY_MAX_SID_SIZE];
  BYTE authUsers[SECURITY_MAX_SID_SIZE];
  DWORD s1 = sizeof everyone, s2 = sizeof users, s3 = sizeof authUsers;
  ::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &s1);
  ::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &s2);
  ::CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, authUsers, &s3);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    auto* hdr = static_cast<ACE_HEADER*>(ace);
    // The cast below fits this entry type only, so others are passed over before it.
    if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The SID starts at this field and runs on past the end of the struct, so its address is what
    // is needed.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, everyone) || ::EqualSid(sid, users) || ::EqualSid(sid, authUsers)) return false;
  }
  return true;
}

}  // namespace fh
