/*
 * Turns port verdicts, serial errors, save failures and caught exceptions into the Russian texts
 * that the operator reads. Two tables pair a verdict with its wordings and a hint:
 * DescribeJudgement picks a pattern from the port table, draws on the access table when the
 * verdict is NoAccess, and lets Fill put the values in. Paths, group names and process names pass
 * through EscapeControlCharacters first, so a strange name cannot break a line or drive a
 * terminal. DescribeNoListedPort joins the lines of the refused ports with the hints gathered from
 * them. The one piece of changeable shared state is operatorProgram, which selects the advice in
 * the sentences for a port not found.
 */
#include "operator_texts.h"

#include "path_walk.h"
#include "safe_replace.h"
#include "system_error_text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

void AppendHex(std::string& out, unsigned char byte) {
    // Exactly enough for the backslash, the x, two digits and the closing zero; an unsigned char
    // cannot need a third digit.
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
}

// The low and high bounds narrow the range for the second byte of a sequence, where some lead
// bytes allow less than the full 0x80 to 0xbf.
bool IsContinuation(std::string_view text, std::size_t at, unsigned char low = 0x80,
                    unsigned char high = 0xbf) {
    // A sequence cut off by the end of the text counts as invalid here, so Utf8Length can ask for
    // later bytes without checking the size itself.
    if (at >= text.size())
        return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte >= low && byte <= high;
}

// The length of the valid UTF-8 sequence that starts at text[at] (a byte of
// 0x80 or more), 0 when it is not one: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    // The caller must pass an at inside the text, since this byte is read unchecked. Two-byte
    // leads start at 0xc2 because 0xc0 and 0xc1 could only spell characters that fit in one byte.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xc2 && lead <= 0xdf)
        return IsContinuation(text, at + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        // After 0xe0 a second byte below 0xa0 would spell a character under U+0800, which fits in
        // two bytes; after 0xed one above 0x9f would land in the surrogates from U+D800.
        const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
        return IsContinuation(text, at + 1, low, high) && IsContinuation(text, at + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        // After 0xf0 a second byte below 0x90 would spell a character under U+10000, an overlong
        // form; after 0xf4 one above 0x8f would pass U+10FFFF, which is F4 8F BF BF.
        const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
        return IsContinuation(text, at + 1, low, high) && IsContinuation(text, at + 2) &&
                       IsContinuation(text, at + 3)
                   ? 4
                   : 0;
    }
    // Reached by a stray continuation byte, by 0xc0 and 0xc1, and by 0xf5 and above, none of which
    // can start a sequence.
    return 0;
}

// Replaces each "{key}" of pattern by its value, in one pass: a value is never
// read again for keys, whatever it holds.
std::string Fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string text;
    for (std::size_t at = 0; at < pattern.size();) {
        // The end iterator stands for "no key here". Keys carry both braces, so one cannot match
        // as the beginning of another, and substr shortens itself near the end of the pattern
        // instead of reading past it.
        const auto value = pattern[at] != '{'
                               ? values.end()
                               : std::find_if(values.begin(), values.end(), [&](const auto& entry) {
                                     return pattern.substr(at, entry.first.size()) == entry.first;
                                 });
        if (value != values.end()) {
            text += value->second;
            at += value->first.size();
        } else {
            // An ordinary character is copied as it is, and so is a brace that opens no known key:
            // a misspelt key shows up in the text rather than failing.
            text += pattern[at++];
        }
    }
    return text;
}

// What the list's message says to do about ports left out.
enum class Hint { None, JoinGroup, LogInAgain, FixMode, CloseHolder };

// An access verdict in words: the list's line (after "нет доступа: "), the
// advice of a failed open (after "Нет доступа к порту <port>: ") and the hint
// under the list. {mode}: the node's mode; {group}: its group, quoted;
// {member}: whether the user is in that group, where the mode shuts it out.
struct AccessWords {
    AccessVerdict verdict;
    const char* listed;
    const char* advice;
    Hint hint;
};

// Unknown has to stay in the first row, because WordsFor falls back to that row for a verdict the
// table does not hold.
constexpr AccessWords AccessTable[] = {
    {AccessVerdict::Unknown, "у пользователя нет прав на узел",
     "пользователя нужно добавить в группу владельца порта и заново войти в систему",
     Hint::JoinGroup},
    {AccessVerdict::OwnerShutOut,
     "права узла ({mode}) не дают доступа его владельцу, этому пользователю",
     "права узла ({mode}) не дают доступа его владельцу: права узла должен изменить "
     "администратор",
     Hint::None},
    {AccessVerdict::OwnerRefused,
     "система не даёт открыть узел этого пользователя, хотя его права ({mode}) пускают "
     "владельца",
     "система не даёт открыть порт, хотя права узла ({mode}) пускают владельца: обратитесь к "
     "администратору",
     Hint::None},
    {AccessVerdict::GroupShutOut, "права узла ({mode}) не дают доступа группе {group}{member}",
     "права узла ({mode}) не дают доступа группе {group}{member}: права узла должен изменить "
     "администратор",
     Hint::FixMode},
    {AccessVerdict::InGroupRefused,
     "пользователь входит в группу {group} узла, но система не даёт его открыть",
     "пользователь входит в группу {group}, но система не даёт открыть порт (списки доступа или "
     "политика безопасности): обратитесь к администратору",
     Hint::None},
    {AccessVerdict::LoginPredatesGroup,
     "пользователь добавлен в группу {group}, но ещё не вошёл в систему заново",
     "пользователь уже добавлен в группу {group}, но вошёл в систему раньше: войдите в систему "
     "заново",
     Hint::LogInAgain},
    {AccessVerdict::NotInGroup, "узел принадлежит группе {group}, пользователь в неё не входит",
     "пользователя нужно добавить в группу {group} и заново войти в систему", Hint::JoinGroup},
};

const AccessWords& WordsFor(AccessVerdict verdict) {
    for (const AccessWords& words : AccessTable)
        if (words.verdict == verdict)
            return words;
    return AccessTable[0];
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, at
// most four octal digits: a device node's mode 020660 becomes "0660".
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string Quoted(const std::string& group) {
    return "«" + EscapeControlCharacters(group) + "»";
}

// The pointer to member chooses the column, listed or advice, so both texts come from the same row
// and the same values. The {member} value brings its own comma, and the sentence stays whole when
// it is empty.
std::string DescribeAccess(const NodeAccess& access, const char* AccessWords::*which) {
    return Fill(WordsFor(JudgeAccess(access)).*which,
                {{"{mode}", ModeText(access.mode)},
                 {"{group}", Quoted(access.group)},
                 {"{member}", access.inGroupNow ? ", в которую пользователь входит" : ""}});
}

// The one form of a port's holder in every text: " (PID 1234, minicom)", the
// name left out when unknown; nothing when nobody can tell.
std::string HolderText(const PortHolder& holder) {
    // A pid of zero or less means that the holder is not known. The text otherwise starts with a
    // space, so the patterns put {holder} straight after a word and read well with or without it.
    if (holder.pid <= 0)
        return {};
    std::string text = " (PID " + std::to_string(holder.pid);
    if (!holder.name.empty())
        text += ", " + EscapeControlCharacters(holder.name);
    return text + ")";
}

std::string StaleLockClause(const LockOwner& lock) {
    if (lock.pid <= 0)
        return " (без номера процесса)";
    const std::string pid = std::to_string(lock.pid);
    // EarlierLife is the case where the number in the file equals this program's own, so saying
    // that the process does not run would be untrue; the text explains the coincidence instead.
    if (lock.state == LockOwnerState::EarlierLife)
        return " (PID " + pid + " — номер этой программы, файл оставлен прежним процессом)";
    return " (PID " + pid + " не работает)";
}

// A port verdict in words: the list's line (after "<port>: ") and the sentence
// of a failed open, where the operator can act on it (nullptr: the system's
// text stands). {port}: the path; {holder}: HolderText; {error}: the system's
// text of the code; {access}: the access verdict's line; {advice}: its advice;
// {stale}: what the stale lock file names; {refresh}: how the program lists the
// ports again. Then the hint under the list (NoAccess: the access verdict's).
struct VerdictWords {
    PortVerdict verdict;
    const char* listed;
    const char* openFailure;
    // The default lets rows without a hint leave it out. The None in the NoAccess row is not
    // consulted, since HintFor asks the access table for that verdict.
    Hint hint = Hint::None;
};

constexpr const char* NotFoundSentence = "Порт {port} не найден: подключите адаптер и {refresh}";

// ProbeFailed has to stay the last row: WordsFor uses it for a verdict without a row of its own. A
// new verdict therefore needs a row here, or it will read as a failed check.
constexpr VerdictWords VerdictTable[] = {
    {PortVerdict::Listed, "в списке", nullptr},
    {PortVerdict::Vanished, "ссылка ведёт на узел, которого нет", NotFoundSentence},
    {PortVerdict::Missing, "проверка не удалась: {error}", NotFoundSentence},
    {PortVerdict::NotSerialDevice, "не последовательный порт", nullptr},
    {PortVerdict::NoHardware, "за узлом нет порта (нет UART или адаптера): {error}",
     NotFoundSentence},
    {PortVerdict::NoAccess, "нет доступа: {access}", "Нет доступа к порту {port}: {advice}"},
    {PortVerdict::LockedByProcess, "занят, файл блокировки держит программа{holder}", nullptr,
     Hint::CloseHolder},
    {PortVerdict::StaleLock,
     "старый файл блокировки{stale}, оставлен как есть: удалите его, если порт свободен", nullptr},
    {PortVerdict::Busy, "занят другой программой{holder}",
     "Порт {port} занят другой программой{holder}", Hint::CloseHolder},
    {PortVerdict::ProbeFailed, "проверка не удалась: {error}", nullptr},
};

const VerdictWords& WordsFor(PortVerdict verdict) {
    for (const VerdictWords& words : VerdictTable)
        if (words.verdict == verdict)
            return words;
    return VerdictTable[std::size(VerdictTable) - 1];
}

// Declared ahead because DescribeJudgement needs it, while its body reads operatorProgram, which
// is defined further down.
std::string RefreshAdvice();

std::string DescribeJudgement(const std::string& path, const PortJudgement& judgement,
                              const char* VerdictWords::*which) {
    const char* const pattern = WordsFor(judgement.verdict).*which;
    // An empty result tells DescribeSerialError that there is no sentence of our own and that the
    // serial port's description should be used.
    if (pattern == nullptr)
        return {};
    // The access details are judged for a NoAccess verdict alone. The other values are built on
    // each call, whether or not the pattern names them, so their functions must cope with unset
    // data, as HolderText does with a pid of 0.
    const bool noAccess = judgement.verdict == PortVerdict::NoAccess;
    return Fill(pattern,
                {{"{port}", EscapeControlCharacters(path)},
                 {"{holder}", HolderText(judgement.holder)},
                 {"{error}", SystemErrorText(judgement.error)},
                 {"{access}", noAccess ? DescribeAccess(judgement.access, &AccessWords::listed)
                                       : std::string()},
                 {"{advice}", noAccess ? DescribeAccess(judgement.access, &AccessWords::advice)
                                       : std::string()},
                 {"{stale}", StaleLockClause(judgement.staleLock)},
                 {"{refresh}", RefreshAdvice()}});
}

Hint HintFor(const PortCandidate& candidate) {
    return candidate.verdict == PortVerdict::NoAccess ? WordsFor(JudgeAccess(candidate.access)).hint
                                                      : WordsFor(candidate.verdict).hint;
}

// The description of a rate that the port's hardware cannot make.
std::string DescribeImpossibleRate(int rate, int running) {
    return "Скорость " + std::to_string(rate) +
           " бит/с на этом порту невозможна (порт работал бы на " + std::to_string(running) +
           " бит/с)";
}

// The %d and %s in these texts are plain marks that FillIn replaces; they do not go through
// printf, so a percent sign in a value does no harm.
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

// Replaces the first occurrence of the mark. The pattern must contain it: otherwise find gives
// npos and replace throws std::out_of_range.
std::string FillIn(const char* pattern, std::string_view placeholder, const std::string& value) {
    std::string text = pattern;
    text.replace(text.find(placeholder), placeholder.size(), value);
    return text;
}

} // namespace

// Keeps the text on one line and readable while making hidden bytes visible. Valid UTF-8 beyond
// ASCII, such as Cyrillic, passes unchanged apart from the C1 controls.
std::string EscapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
            // The backslash is doubled so that the result stays unambiguous: a name with a real
            // backslash and n shows two backslashes, a name with a line feed shows one.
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
            // One byte is escaped and the scan goes on at the next, so a broken sequence does not
            // swallow what follows: E2 82 41 becomes \xe2\x82A.
            AppendHex(out, byte);
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            // U+0080 to U+009F: the C1 controls, CSI among them.
            AppendHex(out, byte);
            // The second byte exists, because Utf8Length has just found a full two-byte sequence.
            // Both are written out, so C2 9B gives \xc2\x9b, and the index moves by two here, past
            // the shared step below.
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
// Atomic, so that setting it on one thread while another builds a text is not a data race.
std::atomic<OperatorProgram> operatorProgram{OperatorProgram::Desktop};
} // namespace

// Affects texts built from then on; those already made keep their wording, so a program other than
// the desktop one should call this before it describes an error.
void SetOperatorProgram(OperatorProgram program) {
    operatorProgram = program;
}

namespace {
// A clause without a capital or a full stop, since it completes NotFoundSentence after "и".
std::string RefreshAdvice() {
    return operatorProgram == OperatorProgram::Desktop
               ? "обновите список портов кнопкой ↻"
               : "проверьте путь (порты показывает tlvload-cli --list)";
}
} // namespace

std::string DescribeSerialError(const TBlockSerial& serial) {
    const SerialFailure& failure = serial.LastFailure();
    switch (failure.step) {
    case SerialFailure::Step::Open:
        // Verdicts such as Busy have a sentence here, for example "Порт /dev/ttyUSB0 занят другой
        // программой (PID 1234, minicom)". StaleLock has none, so the text is empty and control
        // goes on to the serial port's own description.
        if (std::string text = DescribeJudgement(failure.devicePath, failure.judgement,
                                                 &VerdictWords::openFailure);
            !text.empty())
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
    return EscapeControlCharacters(candidate.path) + ": " +
           DescribeJudgement(candidate.path, candidate, &VerdictWords::listed);
}

namespace {

// What the list's message says to do about the ports left out. What helps a
// port that the user may not open depends on why; the first group named for
// each kind of help is the one the operator is told.
class NoPortHints {
public:
    void Note(const PortCandidate& candidate) {
        // With no group known the hint names dialout, the customary group of serial ports on
        // Debian-like systems.
        const std::string group =
            Quoted(candidate.access.group.empty() ? "dialout" : candidate.access.group);
        switch (HintFor(candidate)) {
        case Hint::JoinGroup:
            // The first group noted is kept, so the order of the survey's candidates decides which
            // one the operator reads about.
            joinGroup_ = joinGroup_.empty() ? group : joinGroup_;
            break;
        case Hint::LogInAgain:
            logInAgain_ = logInAgain_.empty() ? group : logInAgain_;
            break;
        case Hint::FixMode:
            fixMode_ = true;
            break;
        case Hint::CloseHolder:
            closeHolder_ = true;
            break;
        case Hint::None:
            break;
        }
    }

    void AppendTo(std::vector<std::string>& lines) const {
        if (!joinGroup_.empty())
            lines.push_back("Чтобы открыть порт, добавьте пользователя в группу " + joinGroup_ +
                            " и войдите в систему заново.");
        if (!logInAgain_.empty())
            lines.push_back("Пользователь уже добавлен в группу " + logInAgain_ +
                            ": выйдите из системы и войдите заново.");
        if (fixMode_)
            lines.emplace_back("Права узла порта не дают доступа его группе: попросите "
                               "администратора исправить права порта.");
        if (closeHolder_)
            lines.emplace_back("Закройте программу, которая занимает порт, и нажмите ↻ (F5).");
        lines.emplace_back(
            "Если прибор подключён через адаптер, подключите адаптер и нажмите ↻ (F5).");
    }

private:
    // Both strings hold a group already in quotation marks, which is not empty even for an odd
    // name, so empty can mean that no such hint was noted.
    std::string joinGroup_;
    std::string logInAgain_;
    bool fixMode_ = false;
    bool closeHolder_ = false;
};

} // namespace

std::string DescribeNoListedPort(const PortSurvey& survey) {
    std::vector<std::string> lines;
    NoPortHints hints;
    for (const PortCandidate& candidate : survey.candidates) {
        // Usable ports add neither a line nor a hint; the message is about those that were
        // refused.
        if (candidate.verdict == PortVerdict::Listed)
            continue;
        lines.push_back(DescribeVerdict(candidate));
        hints.Note(candidate);
    }
    // This test must come before AppendTo, which adds at least the adapter line. With no
    // candidates the message has two lines; with one busy port it has four: heading, verdict,
    // advice to close the program, adapter.
    if (lines.empty())
        lines.emplace_back("Последовательных портов не найдено.");
    else
        lines.insert(lines.begin(), "Порты, которые не подошли:");
    hints.AppendTo(lines);
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::string FormatPortError(const std::string& description, int code) {
    return description + " (" + std::to_string(code) + ")";
}

std::string FormatTimeOutMessage(int timeoutMs) {
    // A timeout of 5000 shows as "[5000 мс]".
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

// Take the exception by reference, as here: the casts below look at its real type, and a copy made
// as std::system_error would have lost the paths.
std::string FormatSaveFailure(const std::string& fileName, const std::system_error& error) {
    // The base text is three lines: the heading, the file name and the system's message for the
    // code. It uses code().message() rather than what(), which may carry extra wording.
    std::string text = std::string(SaveFailedText) + "\n" + EscapeControlCharacters(fileName) +
                       "\n" + error.code().message();
    if (const auto* refused = dynamic_cast<const datafile::LinkNotFollowed*>(&error))
        text += "\n" + (LinkNotFollowedText + EscapeControlCharacters(refused->Link()));
    // The pointer form of the cast gives null for another type instead of throwing. Either path
    // may be empty, and then its line is left out, so the operator is told of damage or a leftover
    // file just when the exception names one.
    if (const auto* failure = dynamic_cast<const datafile::SaveFailure*>(&error)) {
        if (!failure->Overwritten().empty())
            text += "\n" + (OverwrittenText + EscapeControlCharacters(failure->Overwritten()));
        if (!failure->LeftBehind().empty())
            text += "\n" + (LeftBehindText + EscapeControlCharacters(failure->LeftBehind()));
    }
    return text;
}

// A null pointer gives an empty text; it has to be caught first, because rethrowing a null
// exception_ptr is undefined behaviour.
std::string FormatFailure(const std::exception_ptr& failure) {
    if (!failure)
        return {};
    try {
        // Rethrowing is the way to learn the type held by an exception_ptr. bad_alloc must be
        // caught before std::exception, its base, or the memory message would be unreachable.
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return OutOfMemoryText;
    } catch (const std::exception& error) {
        return FillIn(FailureText, "%s", EscapeControlCharacters(error.what()));
    } catch (...) {
        // Takes anything thrown that does not derive from std::exception and so has no what() to
        // show.
        return FillIn(FailureText, "%s", UnknownFailureText);
    }
}

std::string FormatStartFailure(const std::error_code& error) {
    return FillIn(StartFailureText, "%s", error.message());
}

std::string NoEndMarkerNote() {
    return NoEndMarkerText;
}

// Expects notKeptText as NotKeptNote returns it: a finished sentence, or empty for nothing to
// report. The result is empty when the end marker came and everything was kept.
std::vector<std::string> SavedFileNotes(bool endMarkerSeen, const std::string& notKeptText) {
    std::vector<std::string> notes;
    if (!endMarkerSeen)
        notes.push_back(NoEndMarkerNote());
    if (!notKeptText.empty())
        notes.push_back(notKeptText);
    return notes;
}

// Collects what was lost and joins it with commas into one sentence: owner and mode together end
// as "владелец и группа, права доступа."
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
        // Attribute names are joined in a list of their own inside the brackets, so their commas
        // do not mix with those between the items.
        std::string names;
        for (const std::string& name : notKept.extendedAttributes)
            names += (names.empty() ? "" : ", ") + EscapeControlCharacters(name);
        items.push_back("расширенные атрибуты (" + names + ")");
    }
    if (notKept.unreadAttributes)
        items.emplace_back("расширенные атрибуты и ACL (прочитать их не удалось)");
    std::string text = NotKeptText;
    for (std::size_t at = 0; at < items.size(); ++at)
        text += (at == 0 ? "" : ", ") + items[at];
    return text + ".";
}
