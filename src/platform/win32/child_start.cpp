/*
 * Starts a child process with chosen standard streams and with arguments that survive Windows'
 * single command-line string. start_child first gets an inheritable handle per stream, then puts
 * those handles on an attribute list, builds the quoted line and calls CreateProcessW. The
 * handles, the array of them and the list must all stay alive until that call returns. A failure
 * that stops the start fills error and returns none; on success the caller owns the process and
 * thread handles.
 */
#include "platform/win32/child_start.hpp"

#include <array>
#include <memory>

#include "platform/win32/wide.hpp"

namespace drovara::platform::win32 {

// Follows the rules by which C runtimes split a command line: backslashes are literal unless their
// run ends at a quote. An empty argument becomes "", or it would vanish from the line.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
      break;
    }
    if (*it == L'"') {
      // Doubled for the run itself, plus one to escape the quote: one backslash before a quote
      // becomes three.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The program's path takes plain quotes without escapes, since a Windows path cannot hold a
  // quote.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& a : args) line += L" " + quote_argument(widen(a));
  return line;
}

namespace {

// An inheritable copy of one of our standard handles, or of a file opened for the child.
UniqueHandle child_handle(DWORD which, const std::optional<std::filesystem::path>& file, bool output,
                          bool null_stream, OsError& error) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // A file given for the stream wins over null_streams.
  if (!file && null_stream) {
    HANDLE h = CreateFileW(L"NUL", output ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = last_os_error("cannot open the null device");
    return UniqueHandle(h);
  }
  if (file) {
    // Output creates its file or empties an existing one; input needs one that exists.
    HANDLE h = output ? CreateFileW(file->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                      : CreateFileW(file->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error = last_os_error("cannot open " + file->string());
    return UniqueHandle(h);
  }
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();  // none to pass on
  HANDLE copy = nullptr;
  // The copy is inheritable while our own handle keeps its setting. A failed copy sets no error:
  // the child starts without that stream.
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return UniqueHandle();
  return UniqueHandle(copy);
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
};

}  // namespace

std::optional<PROCESS_INFORMATION> start_child(const std::filesystem::path& program,
                                               const std::vector<std::string>& args, const SpawnOptions& options,
                                               OsError& error) {
  // Cleared first because the test after the handles takes any message as a failure.
  error = {};
  const bool null = options.null_streams;
  std::array<UniqueHandle, 3> handles = {child_handle(STD_INPUT_HANDLE, options.stdin_file, false, null, error),
                                         child_handle(STD_OUTPUT_HANDLE, options.stdout_file, true, null, error),
                                         child_handle(STD_ERROR_HANDLE, options.stderr_file, true, null, error)};
  if (!error.message.empty()) return std::nullopt;

  // Only these handles reach the child, whatever else this process holds inheritable.
  std::vector<HANDLE> inherited;
  for (const auto& h : handles)
    if (h.valid()) inherited.push_back(h.get());
  SIZE_T list_size = 0;
  // Called without a buffer only to learn the size; its failure is expected and ignored.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> list(
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, list_size)));
  if (!list || !InitializeProcThreadAttributeList(list.get(), 1, 0, &list_size)) {
    error = last_os_error("cannot start " + program.string());
    // Freed by hand: the deleter would also call DeleteProcThreadAttributeList on a list that was
    // never initialised.
    if (list) HeapFree(GetProcessHeap(), 0, list.release());
    return std::nullopt;
  }
  // The list keeps a pointer to inherited's array, not a copy. With no handles this is skipped,
  // and CreateProcessW is told to inherit none.
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    error = last_os_error("cannot start " + program.string());
    return std::nullopt;
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0].get();
  startup.StartupInfo.hStdOutput = handles[1].get();
  startup.StartupInfo.hStdError = handles[2].get();
  startup.lpAttributeList = list.get();

  // A writable buffer, since CreateProcessW may change the command line in place.
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION info{};
  // The program is named exactly (lpApplicationName): it is not looked up anywhere.
  // A group of its own keeps the console's Ctrl+C from the child (which then ignores Ctrl+C until
  // it asks for it) and lets a Ctrl+Break be sent to the child's group alone.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (options.own_process_group ? CREATE_NEW_PROCESS_GROUP : 0) |
                      (options.no_window ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    const OsError e = last_os_error();
    error = OsError{e.code, "cannot start " + program.string() + ": " + e.message};
    return std::nullopt;
  }
  return info;
}

}  // namespace drovara::platform::win32
