// The operator's messages as the tests expect them, written here once and apart
// from the engine's own definitions: a test that took them from the engine
// would pass whatever the engine said.
#pragma once

#include <string>

inline const std::string CancelText = "Передача данных отменена!";
inline const std::string MismatchText =
    "Не соответствие скоростей передачи данных,\nустановленных на приборе и в программе!";
inline const std::string LinkLostText = "Не удалось загрузить данные\n(связь с прибором прервана)!";
inline const std::string OutOfMemoryText = "Не удалось загрузить данные\n(недостаточно памяти)!";
// Before the download: the instrument must be switched to transmission.
inline const std::string ReminderText =
    "Пожалуйста, не забудьте перевести прибор в режим передачи данных!";
inline const std::string ChooseAPortText = "Выберите COM порт!";

// A download that a failure of the program itself ended, with the reason's text.
inline std::string FailureText(const std::string& reason) {
    return "Не удалось загрузить данные\n(сбой программы: " + reason + ")!";
}
inline std::string StartFailureText(const std::string& reason) {
    return "Не удалось начать загрузку данных\n(поток приёма не запускается: " + reason + ")!";
}
// The second line of the success message when the data ended in silence.
inline const std::string NoEndMarkerText =
    "Прибор не передал признак конца данных: файл может быть неполным.";

// The line of the success message when the replaced file lacks some of what the
// old one had; items, joined by ", ", name what it lacks.
inline std::string NotKeptText(const std::string& items) {
    return "Файл сохранён, но не все свойства прежнего файла удалось перенести на новый: " + items +
           ".";
}

inline std::string TimeOutText(int ms) {
    return "Не удалось загрузить данные\n(истекло время ожидания [" + std::to_string(ms) + " мс])!";
}

inline std::string SaveFailedText(const std::string& path, const std::string& systemText) {
    return "Не удалось сохранить файл\n" + path + "\n" + systemText;
}

// The line that a save failure adds where another user's link was not followed.
inline std::string LinkNotFollowedLine(const std::string& link) {
    return "\nСсылка другого пользователя в общей папке не открыта: " + link;
}

// The serial layer's descriptions of a port failure, before " (code)".
inline std::string PortNotFoundText(const std::string& port) {
    return "Порт " + port + " не найден: подключите адаптер и обновите список портов кнопкой ↻";
}
inline std::string NoAccessText(const std::string& port, const std::string& group) {
    return "Нет доступа к порту " + port + ": пользователя нужно добавить в группу «" + group +
           "» и заново войти в систему";
}
// A node whose mode shuts its group out, the user's group or not.
inline std::string NodeClosedToGroupText(const std::string& port, const std::string& mode,
                                         const std::string& group, bool userInGroup) {
    return "Нет доступа к порту " + port + ": права узла (" + mode + ") не дают доступа группе «" +
           group + "»" + (userInGroup ? ", в которую пользователь входит" : "") +
           ": права узла должен изменить администратор";
}
// The group database has the user in the group; the login predates it.
inline std::string LogInAgainText(const std::string& port, const std::string& group) {
    return "Нет доступа к порту " + port + ": пользователь уже добавлен в группу «" + group +
           "», но вошёл в систему раньше: войдите в систему заново";
}
// holder: "" when nobody can tell, else "PID 123, name".
inline std::string PortBusyText(const std::string& port, const std::string& holder = {}) {
    return "Порт " + port + " занят другой программой" +
           (holder.empty() ? "" : " (" + holder + ")");
}
inline std::string ImpossibleRateText(int rate, int running) {
    return "Скорость " + std::to_string(rate) +
           " бит/с на этом порту невозможна (порт работал бы на " + std::to_string(running) +
           " бит/с)";
}

inline std::string SavedText(const std::string& path) {
    return "Файл успешно загружен!\n" + path;
}
