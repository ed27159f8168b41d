#include <windows.h>

#include <cwctype>
#include <memory>
#include <thread>

#include "base/unique_handle.h"
#include "base/utf16.h"
#include "process/child.h"
#include "process/process.h"

namespace fh::process {
namespace {

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged:
// backslashes double only before a quote, and the whole argument is quoted when needed.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring upperName(std::wstring_view entry) {
  // "=C:=C:\dir" entries keep their leading "=" as part of the name.
  auto eq = entry.find(L'=', 1);
  std::wstring n(entry.substr(0, eq));
  for (auto& c : n) c = static_cast<wchar_t>(std::towupper(c));
  return n;
}

// The inherited environment without the variables named in `extra` (names compare without
// regard to case, as Windows does), then `extra`, as a double-NUL-ended block.
std::wstring buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::wstring> wide;
  std::vector<std::wstring> names;
  for (const auto& e : extra) {
    wide.push_back(Widen(e));
    names.push_back(upperName(wide.back()));
  }
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* at = env; at != nullptr && *at != L'\0'; at += std::wcslen(at) + 1) {
    std::wstring_view entry(at);
    auto n = upperName(entry);
    bool replaced = false;
    for (const auto& x : names) replaced = replaced || x == n;
    if (!replaced) {
      block.append(entry);
      block += L'\0';
    }
  }
  if (env != nullptr) ::FreeEnvironmentStringsW(env);
  for (size_t i = 0; i < wide.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < wide.size(); ++j) later = later || names[j] == names[i];
    if (later) continue;
    block.append(wide[i]);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct AttributeList {
  std::unique_ptr<char[]> mem;
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(mem.get()); }
  ~AttributeList() {
    if (mem) ::DeleteProcThreadAttributeList(get());
  }
};

// Fills `attrs` with a handle list: a child started with it inherits `handles` and nothing
// else. The list refers to `handles`, which must outlive it.
Result<> inheritOnly(AttributeList& attrs, HANDLE (&handles)[3]) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.mem = std::make_unique<char[]>(size);
  if (!::InitializeProcThreadAttributeList(attrs.get(), 1, 0, &size)) {
    attrs.mem.reset();
    return Error("", LastError());
  }
  if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof(handles), nullptr,
                                   nullptr)) {
    return Error("", LastError());
  }
  return {};
}

void drain(HANDLE h, const Sink& sink) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0) return;
    if (sink) sink(std::string_view(buf.data(), got));
  }
}

// A job object that kills everything in it when it is terminated or its handle closes:
// the child and every process the child starts.
Result<UniqueHandle> newKillJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return OsError("create job object", LastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return OsError("set job limits", LastError());
  }
  return job;
}

}  // namespace

struct Child {
  UniqueHandle job;  // holds the child and all it starts; closing it kills them
  UniqueHandle proc, thread;
  UniqueHandle out, err;  // the read ends of its standard output and standard error
};

void ChildDeleter::operator()(Child* c) const {
  delete c;
}

Result<ChildPtr> spawn(const Command& cmd) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  if (!::CreatePipe(&outR, &outW, &sa, 0)) return OsError("pipe", LastError());
  UniqueHandle outRead(outR), outWrite(outW);
  if (!::CreatePipe(&errR, &errW, &sa, 0)) return OsError("pipe", LastError());
  UniqueHandle errRead(errR), errWrite(errW);
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) return OsError("open NUL", LastError());

  // Only these three handles reach the child: another thread's child must not inherit this
  // one's pipe ends, or neither reader would see the end of its output.
  HANDLE inherit[3] = {nul.get(), outWrite.get(), errWrite.get()};
  AttributeList attrs;
  if (auto r = inheritOnly(attrs, inherit); !r) return std::move(r.error()).wrap("start " + cmd.Program);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = attrs.get();

  std::wstring line = quoteArg(Widen(cmd.Program));
  for (const auto& a : cmd.Args) line += L" " + quoteArg(Widen(a));
  std::wstring env = buildEnv(cmd.Env);
  std::wstring dir = Widen(cmd.Dir);

  auto job = newKillJob();
  if (!job) return job.error();

  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (cmd.LowPriority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return OsError("start " + cmd.Program, LastError());
  }
  ChildPtr c(new Child);
  c->job = std::move(*job);
  c->proc.reset(pi.hProcess);
  c->thread.reset(pi.hThread);
  // Suspended until it is in the job, so nothing it starts can escape.
  if (!::AssignProcessToJobObject(c->job.get(), c->proc.get())) {
    auto code = LastError();
    ::TerminateProcess(c->proc.get(), 1);
    return OsError("start " + cmd.Program + ": assign job", code);
  }
  // The creation flag already asks for it; setting the class again while the process is
  // suspended also covers hosts that ignore the flag (Wine does).
  if (cmd.LowPriority) ::SetPriorityClass(c->proc.get(), BELOW_NORMAL_PRIORITY_CLASS);
  ::ResumeThread(c->thread.get());
  c->out = std::move(outRead);
  c->err = std::move(errRead);
  return c;
}

void killTree(Child& c) {
  ::TerminateJobObject(c.job.get(), 1);
}

void pump(Child& c, const Sink& out, const Sink& err) {
  std::jthread errReader([&] { drain(c.err.get(), err); });
  drain(c.out.get(), out);
}

std::optional<int> reap(Child& c) {
  ::WaitForSingleObject(c.proc.get(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(c.proc.get(), &code);
  if (code == 0) return std::nullopt;
  return static_cast<int>(code & 0x7fffffff);
}

}  // namespace fh::process
