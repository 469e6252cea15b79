// What the public interface and the command programs say about themselves:
// the interface version every request carries first, and the values of the
// version line (release, service level, its date, the system built on).
#pragma once

// The version of the public interface; requests carry it as their first argument.
constexpr int QW_API_VERSION = 410;

constexpr const char* QW_RELEASE = "1.0.0.0";
constexpr const char* QW_SERVICE_LEVEL = "qw100";
constexpr const char* QW_SERVICE_LEVEL_DATE = "2025/06/02";
constexpr const char* QW_BUILD_OS = "Linux";
