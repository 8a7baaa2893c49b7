#include "operator_texts.h"

#include "path_walk.h"
#include "safe_replace.h"
#include "system_error_text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

void AppendHex(std::string& out, unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
}

bool IsContinuation(std::string_view text, std::size_t at, unsigned char low = 0x80,
                    unsigned char high = 0xbf) {
    if (at >= text.size())
        return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte >= low && byte <= high;
}

// The length of the valid UTF-8 sequence that starts at text[at] (a byte of
// 0x80 or more), 0 when it is not one: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xc2 && lead <= 0xdf)
        return IsContinuation(text, at + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
        return IsContinuation(text, at + 1, low, high) && IsContinuation(text, at + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        return IsContinuation(text, at + 1, low, high) && IsContinuation(text, at + 2) &&
                       IsContinuation(text, at + 3)
                   ? 4
                   : 0;
    }
    return 0;
}

std::string Escaped(const std::string& text) {
    return EscapeControlCharacters(text);
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string Quoted(const std::string& group) {
    return "«" + Escaped(group) + "»";
}

// Why a node that refused us keeps the user out, for the list's verdict.
std::string AccessVerdict(const NodeAccess& access) {
    if (!access.known || access.group.empty())
        return "у пользователя нет прав на узел";
    const std::string mode = ModeText(access.mode);
    if (access.ownerIsUser)
        return (access.mode & 0600) != 0600
                   ? "права узла (" + mode + ") не дают доступа его владельцу, этому пользователю"
                   : "система не даёт открыть узел этого пользователя, хотя его права (" + mode +
                         ") пускают владельца";
    if (!access.groupMayUse)
        return "права узла (" + mode + ") не дают доступа группе " + Quoted(access.group) +
               (access.inGroupNow ? ", в которую пользователь входит" : "");
    if (access.inGroupNow)
        return "пользователь входит в группу " + Quoted(access.group) +
               " узла, но система не даёт его открыть";
    if (access.inGroupOnRecord)
        return "пользователь добавлен в группу " + Quoted(access.group) +
               ", но ещё не вошёл в систему заново";
    return "узел принадлежит группе " + Quoted(access.group) + ", пользователь в неё не входит";
}

// The same for a failed open, with what to do.
std::string AccessAdvice(const NodeAccess& access) {
    if (!access.known || access.group.empty())
        return "пользователя нужно добавить в группу владельца порта и заново войти в систему";
    const std::string mode = ModeText(access.mode);
    const std::string administrator = ": права узла должен изменить администратор";
    if (access.ownerIsUser)
        return (access.mode & 0600) != 0600
                   ? "права узла (" + mode + ") не дают доступа его владельцу" + administrator
                   : "система не даёт открыть порт, хотя права узла (" + mode +
                         ") пускают владельца: обратитесь к администратору";
    if (!access.groupMayUse)
        return "права узла (" + mode + ") не дают доступа группе " + Quoted(access.group) +
               (access.inGroupNow ? ", в которую пользователь входит" : "") + administrator;
    if (access.inGroupNow)
        return "пользователь входит в группу " + Quoted(access.group) +
               ", но система не даёт открыть порт (списки доступа или политика безопасности): "
               "обратитесь к администратору";
    if (access.inGroupOnRecord)
        return "пользователь уже добавлен в группу " + Quoted(access.group) +
               ", но вошёл в систему раньше: войдите в систему заново";
    return "пользователя нужно добавить в группу " + Quoted(access.group) +
           " и заново войти в систему";
}

std::string HolderInParentheses(const PortHolder& holder) {
    if (holder.pid <= 0)
        return {};
    std::string text = " (PID " + std::to_string(holder.pid);
    if (!holder.name.empty())
        text += ", " + Escaped(holder.name);
    return text + ")";
}

std::string HolderOfCandidate(const PortCandidate& candidate) {
    if (candidate.pid <= 0)
        return {};
    return " PID " + std::to_string(candidate.pid) +
           (candidate.processName.empty() ? std::string()
                                          : " (" + Escaped(candidate.processName) + ")");
}

std::string StaleLockClause(const PortCandidate& candidate) {
    if (candidate.pid <= 0)
        return " (без номера процесса)";
    const std::string pid = std::to_string(candidate.pid);
    if (candidate.lockState == LockOwnerState::EarlierLife)
        return " (PID " + pid + " — номер этой программы, файл оставлен прежним процессом)";
    return " (PID " + pid + " не работает)";
}

const char* const TimeOutText = "Не удалось загрузить данные\n(истекло время ожидания [%d мс])!";
const char* const LinkLostText = "Не удалось загрузить данные\n(связь с прибором прервана)!";
const char* const OutOfMemoryText = "Не удалось загрузить данные\n(недостаточно памяти)!";
const char* const CancelText = "Передача данных отменена!";
const char* const SpeedMismatchText =
    "Не соответствие скоростей передачи данных,\nустановленных на приборе и в программе!";
const char* const SaveFailedText = "Не удалось сохранить файл";
const char* const OverwrittenText =
    "Прежний файл перезаписывался на месте и теперь может быть повреждён: ";
const char* const LinkNotFollowedText = "Ссылка другого пользователя в общей папке не открыта: ";
const char* const LeftBehindText = "Не удалось удалить временный файл, удалите его: ";
const char* const FailureText = "Не удалось загрузить данные\n(сбой программы: %s)!";
const char* const UnknownFailureText = "неизвестная ошибка";
const char* const StartFailureText =
    "Не удалось начать загрузку данных\n(поток приёма не запускается: %s)!";
const char* const NoEndMarkerText =
    "Прибор не передал признак конца данных: файл может быть неполным.";
const char* const NotKeptText = "Файл сохранён, но не все свойства прежнего файла удалось "
                                "перенести на новый: ";

std::string FillIn(const char* pattern, std::string_view placeholder, const std::string& value) {
    std::string text = pattern;
    text.replace(text.find(placeholder), placeholder.size(), value);
    return text;
}

} // namespace

std::string EscapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            AppendHex(out, byte);
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else if (const std::size_t length = Utf8Length(text, at); length == 0) {
            AppendHex(out, byte);
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            // U+0080 to U+009F: the C1 controls, CSI among them.
            AppendHex(out, byte);
            AppendHex(out, static_cast<unsigned char>(text[at + 1]));
            at += 2;
            continue;
        } else {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        ++at;
    }
    return out;
}

namespace {
std::atomic<OperatorProgram> operatorProgram{OperatorProgram::Desktop};
} // namespace

void SetOperatorProgram(OperatorProgram program) {
    operatorProgram = program;
}

std::string DescribeOpenFailure(int code, const SerialFailure& failure) {
    const std::string port = Escaped(failure.devicePath);
    switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "Порт " + port + " не найден: подключите адаптер и " +
               (operatorProgram == OperatorProgram::Desktop
                    ? "обновите список портов кнопкой ↻"
                    : "проверьте путь (порты показывает tlvload-cli --list)");
    case EACCES:
    case EPERM:
        return "Нет доступа к порту " + port + ": " + AccessAdvice(failure.access);
    case EBUSY:
    case EWOULDBLOCK:
        return "Порт " + port + " занят другой программой" + HolderInParentheses(failure.holder);
    default:
        return {};
    }
}

std::string DescribeImpossibleRate(int rate, int running) {
    return "Скорость " + std::to_string(rate) +
           " бит/с на этом порту невозможна (порт работал бы на " + std::to_string(running) +
           " бит/с)";
}

std::string DescribeSerialError(const TBlockSerial& serial) {
    const SerialFailure& failure = serial.LastFailure();
    switch (failure.step) {
    case SerialFailure::Step::Open:
        if (std::string text = DescribeOpenFailure(serial.LastError(), failure); !text.empty())
            return text;
        break;
    case SerialFailure::Step::ImpossibleRate:
        return DescribeImpossibleRate(failure.rate, failure.runningRate);
    case SerialFailure::Step::None:
        break;
    }
    return serial.LastErrorDescription();
}

std::string DescribeVerdict(const PortCandidate& candidate) {
    const std::string port = Escaped(candidate.path);
    switch (candidate.verdict) {
    case PortVerdict::Listed:
        return port + ": в списке";
    case PortVerdict::Vanished:
        return port + ": ссылка ведёт на узел, которого нет";
    case PortVerdict::NotSerialDevice:
        return port + ": не последовательный порт";
    case PortVerdict::NoHardware:
        return port +
               ": за узлом нет порта (нет UART или адаптера): " + SystemErrorText(candidate.error);
    case PortVerdict::NoAccess:
        return port + ": нет доступа: " + AccessVerdict(candidate.access);
    case PortVerdict::LockedByProcess:
        return port + ": занят, файл блокировки держит" + HolderOfCandidate(candidate);
    case PortVerdict::StaleLock:
        return port + ": старый файл блокировки" + StaleLockClause(candidate) +
               ", оставлен как есть: удалите его, если порт свободен";
    case PortVerdict::Busy:
        return port + ": занят другой программой" + HolderOfCandidate(candidate);
    case PortVerdict::ProbeFailed:
        return port + ": проверка не удалась: " + SystemErrorText(candidate.error);
    }
    return port;
}

std::string FormatPortError(const std::string& description, int code) {
    return description + " (" + std::to_string(code) + ")";
}

std::string FormatTimeOutMessage(int timeoutMs) {
    return FillIn(TimeOutText, "%d", std::to_string(timeoutMs));
}

const char* LinkLostMessage() {
    return LinkLostText;
}

const char* OutOfMemoryMessage() {
    return OutOfMemoryText;
}

const char* SuccessMessage() {
    return "Файл успешно загружен!";
}

const char* CancelMessage() {
    return CancelText;
}

const char* SpeedMismatchMessage() {
    return SpeedMismatchText;
}

std::string FormatSaveFailure(const std::string& fileName, const std::system_error& error) {
    std::string text =
        std::string(SaveFailedText) + "\n" + Escaped(fileName) + "\n" + error.code().message();
    if (const auto* refused = dynamic_cast<const datafile::LinkNotFollowed*>(&error))
        text += "\n" + (LinkNotFollowedText + Escaped(refused->Link()));
    if (const auto* failure = dynamic_cast<const datafile::SaveFailure*>(&error)) {
        if (!failure->Overwritten().empty())
            text += "\n" + (OverwrittenText + Escaped(failure->Overwritten()));
        if (!failure->LeftBehind().empty())
            text += "\n" + (LeftBehindText + Escaped(failure->LeftBehind()));
    }
    return text;
}

std::string FormatFailure(const std::exception_ptr& failure) {
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return OutOfMemoryText;
    } catch (const std::exception& error) {
        return FillIn(FailureText, "%s", Escaped(error.what()));
    } catch (...) {
        return FillIn(FailureText, "%s", UnknownFailureText);
    }
}

std::string FormatStartFailure(const std::error_code& error) {
    return FillIn(StartFailureText, "%s", error.message());
}

std::string NoEndMarkerNote() {
    return NoEndMarkerText;
}

std::vector<std::string> SavedFileNotes(bool endMarkerSeen, const std::string& notKeptText) {
    std::vector<std::string> notes;
    if (!endMarkerSeen)
        notes.push_back(NoEndMarkerNote());
    if (!notKeptText.empty())
        notes.push_back(notKeptText);
    return notes;
}

std::string NotKeptNote(const datafile::NotKept& notKept) {
    if (!notKept.Any())
        return {};
    std::vector<std::string> items;
    if (notKept.owner)
        items.emplace_back("владелец и группа");
    if (notKept.mode)
        items.emplace_back("права доступа");
    if (notKept.accessControlList)
        items.emplace_back("список управления доступом (ACL)");
    if (!notKept.extendedAttributes.empty()) {
        std::string names;
        for (const std::string& name : notKept.extendedAttributes)
            names += (names.empty() ? "" : ", ") + Escaped(name);
        items.push_back("расширенные атрибуты (" + names + ")");
    }
    if (notKept.unreadAttributes)
        items.emplace_back("расширенные атрибуты и ACL (прочитать их не удалось)");
    std::string text = NotKeptText;
    for (std::size_t at = 0; at < items.size(); ++at)
        text += (at == 0 ? "" : ", ") + items[at];
    return text + ".";
}

std::string DescribeUnreadableDeviceFolder(const std::string& folder, int code) {
    return "не удалось прочитать папку устройств " + Escaped(folder) + ": " + SystemErrorText(code);
}

std::string DescribeNoCandidates(const std::string& folder) {
    return Escaped(folder) + ": нет ни одного узла tty* с S, A или USB в имени";
}
