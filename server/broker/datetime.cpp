// CMPIDateTime: a point in time (microseconds since 1970-01-01 00:00 UTC) or an interval (microseconds),
// with the CIM datetime string forms yyyymmddhhmmss.mmmmmm+ooo and ddddddddhhmmss.mmmmmm:000.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace kavel::broker::detail {

namespace {

constexpr CMPIUint64 kMicrosPerSecond = 1000000ULL;
constexpr CMPIUint64 kSecondsPerDay = 86400ULL;
constexpr size_t kDateTimeLength = 25;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long daysFromCivil(long long year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

void civilFromDays(long long days, long long &year, unsigned &month, unsigned &day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2);
}

bool digits(const char *text, size_t count, unsigned long long &value)
{
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

} // namespace

bool parseDateTime(const char *text, CMPIUint64 &microseconds, bool &interval)
{
    if (text == nullptr || strlen(text) != kDateTimeLength || text[14] != '.')
        return false;
    unsigned long long first, hours, minutes, seconds, micros, offset;
    interval = text[21] == ':';
    if (!digits(text + 8, 2, hours) || !digits(text + 10, 2, minutes) || !digits(text + 12, 2, seconds) ||
        !digits(text + 15, 6, micros) || !digits(text + 22, 3, offset))
        return false;
    if (hours > 23 || minutes > 59 || seconds > 60)
        return false;
    const CMPIUint64 timeOfDay = ((hours * 60 + minutes) * 60 + seconds) * kMicrosPerSecond + micros;
    if (interval) {
        if (offset != 0 || !digits(text, 8, first))
            return false;
        microseconds = first * kSecondsPerDay * kMicrosPerSecond + timeOfDay;
        return true;
    }
    unsigned long long year, month, day;
    if ((text[21] != '+' && text[21] != '-') || !digits(text, 4, year) || !digits(text + 4, 2, month) ||
        !digits(text + 6, 2, day) || month < 1 || month > 12 || day < 1 || day > 31 || year < 1970)
        return false;
    const long long days = daysFromCivil(static_cast<long long>(year), static_cast<unsigned>(month),
                                         static_cast<unsigned>(day));
    // The string holds local time at the given offset (minutes east of UTC).
    long long utcMicros = days * static_cast<long long>(kSecondsPerDay * kMicrosPerSecond) +
                          static_cast<long long>(timeOfDay);
    const long long offsetMicros = static_cast<long long>(offset) * 60 * static_cast<long long>(kMicrosPerSecond);
    utcMicros += text[21] == '+' ? -offsetMicros : offsetMicros;
    if (utcMicros < 0)
        return false;
    microseconds = static_cast<CMPIUint64>(utcMicros);
    return true;
}

DateTimeObject::DateTimeObject(BrokerState *broker, CMPIUint64 micros, bool isInterval)
    : Object(broker), microseconds(micros), interval(isInterval)
{
    initHandle(handle_, this, &dateTimeFT, this);
}

std::unique_ptr<Object> DateTimeObject::copy() const
{
    return std::make_unique<DateTimeObject>(broker(), microseconds, interval);
}

std::string DateTimeObject::toString() const
{
    const CMPIUint64 micros = microseconds % kMicrosPerSecond;
    const CMPIUint64 totalSeconds = microseconds / kMicrosPerSecond;
    const CMPIUint64 seconds = totalSeconds % 60;
    const CMPIUint64 minutes = totalSeconds / 60 % 60;
    const CMPIUint64 hours = totalSeconds / 3600 % 24;
    const CMPIUint64 days = totalSeconds / kSecondsPerDay;
    char text[64];
    if (interval) {
        snprintf(text, sizeof text, "%08llu%02llu%02llu%02llu.%06llu:000", days % 100000000ULL, hours, minutes,
                 seconds, micros);
    } else {
        long long year;
        unsigned month, day;
        civilFromDays(static_cast<long long>(days), year, month, day);
        snprintf(text, sizeof text, "%04lld%02u%02u%02llu%02llu%02llu.%06llu+000", year, month, day, hours, minutes,
                 seconds, micros);
    }
    return text;
}

DateTimeObject *asDateTime(const CMPIDateTime *handle) { return objectBehind<DateTimeObject>(handle, &dateTimeFT); }

namespace {

CMPIStatus dateTimeRelease(CMPIDateTime *dt) { return releaseObject(asDateTime(dt)); }

CMPIDateTime *dateTimeClone(const CMPIDateTime *dt, CMPIStatus *rc)
{
    return cloneObject<CMPIDateTime>(asDateTime(dt), rc);
}

CMPIUint64 dateTimeGetBinaryFormat(const CMPIDateTime *dt, CMPIStatus *rc)
{
    KAVEL_ENTER(dateTime, asDateTime, dt, "getBinaryFormat", rc, 0);
    dateTime->broker()->setStatus(rc, CMPI_RC_OK);
    return dateTime->microseconds;
}

CMPIString *dateTimeGetStringFormat(const CMPIDateTime *dt, CMPIStatus *rc)
{
    KAVEL_ENTER(dateTime, asDateTime, dt, "getStringFormat", rc, nullptr);
    dateTime->broker()->setStatus(rc, CMPI_RC_OK);
    return dateTime->broker()->newString(dateTime->toString().c_str());
}

CMPIBoolean dateTimeIsInterval(const CMPIDateTime *dt, CMPIStatus *rc)
{
    KAVEL_ENTER(dateTime, asDateTime, dt, "isInterval", rc, 0);
    dateTime->broker()->setStatus(rc, CMPI_RC_OK);
    return dateTime->interval ? 1 : 0;
}

} // namespace

const CMPIDateTimeFT dateTimeFT = {CMPIVersion210,          dateTimeRelease,         dateTimeClone,
                                   dateTimeGetBinaryFormat, dateTimeGetStringFormat, dateTimeIsInterval};

} // namespace kavel::broker::detail
