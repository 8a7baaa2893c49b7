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

inline std::string TimeOutText(int ms) {
    return "Не удалось загрузить данные\n(истекло время ожидания [" + std::to_string(ms) + " мс])!";
}

inline std::string SaveFailedText(const std::string& path, const std::string& systemText) {
    return "Не удалось сохранить файл\n" + path + "\n" + systemText;
}

inline std::string SavedText(const std::string& path) {
    return "Файл успешно загружен!\n" + path;
}
