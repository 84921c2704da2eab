/*
 * Splits one reading of the system clock into the UTC date and time fields of an OffsetDateTime.
 */
#include "core/model/preset.hpp"

#include <chrono>

namespace zelvik::core {

OffsetDateTime offset_date_time_now_utc() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const auto start_of_year = sys_days{ymd.year() / January / 1};
  const auto since_midnight = duration_cast<nanoseconds>(now - day);
  const hh_mm_ss<nanoseconds> hms{since_midnight};

  // The three offset fields are left at their zero defaults, which is what UTC means.
  OffsetDateTime t;
  t.year = static_cast<int>(ymd.year());
  // The difference is 0 on 1 January, so 1 is added; 1 February gives 31 + 1 = 32.
  t.day_of_year = static_cast<std::uint16_t>((day - start_of_year).count() + 1);
  t.hour = static_cast<std::uint8_t>(hms.hours().count());
  t.minute = static_cast<std::uint8_t>(hms.minutes().count());
  t.second = static_cast<std::uint8_t>(hms.seconds().count());
  t.nanosecond = static_cast<std::uint32_t>(hms.subseconds().count());
  return t;
}

}  // namespace zelvik::core
