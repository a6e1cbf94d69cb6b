// The time system calls: reading and setting the wall clock and the time
// zone, and the clock discipline interface of adjtimex.
//
// Locking: xtime_lock for writing with interrupts off around every change
// of xtime and of the discipline variables, which the tick also changes.
#include <vemox/capability.h>
#include <vemox/smp_lock.h>
#include <vemox/sched.h>
#include <vemox/time.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

time_zone sys_tz;

// Pulse-per-second values: only reported, nothing feeds a pulse source.
long pps_offset;
int pps_shift = 2;
long pps_jitcnt, pps_calcnt, pps_errcnt, pps_stbcnt;

void do_normal_gettime(timeval* tv) { *tv = xtime; }
void (*do_get_fast_time)(timeval*) = do_normal_gettime;

void get_fast_time(timeval* tv) { do_get_fast_time(tv); }

namespace {

// Set until the first time zone has been set.
int tz_first_time = 1;

constexpr long MAXPHASE_US = 512000;
constexpr long FREQ_LIMIT = 0x2000000;     // 512 ppm scaled by 2^16
constexpr unsigned long MAXERROR_MAX = 0xf9ffff;
constexpr int SHIFT_UPDATE = 12;
constexpr long MINSEC = 16;
constexpr long MAXSEC = 1200;
constexpr int STA_PLL = 0x0001, STA_PPSFREQ = 0x0002, STA_PPSTIME = 0x0004, STA_FREQHOLD = 0x0080,
              STA_CLOCKERR = 0x1000, STA_RONLY = 0x1f00;

// Shifts the magnitude and restores the sign, as the discipline's
// arithmetic assumes of its signed values.
long shift_right_signed(long v, int n) { return v < 0 ? -(-v >> n) : v >> n; }

void warp_clock()
{
    write_lock_irq(&xtime_lock);
    xtime.tv_sec += sys_tz.tz_minuteswest * 60;
    time_was_set();
    write_unlock_irq(&xtime_lock);
}

}  // namespace

extern "C" long sys_time(int* tloc)
{
    // A time of day already handed out may run ahead of the tick's seconds
    // (it adds the time since the tick): the seconds never lag behind it.
    int i = static_cast<int>(current_seconds());
    if (tloc && copy_to_user(tloc, &i, sizeof(i)))
        return -EFAULT;
    return i;
}

extern "C" long sys_stime(int* tptr)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    int value;
    if (copy_from_user(&value, tptr, sizeof(value)))
        return -EFAULT;
    write_lock_irq(&xtime_lock);
    xtime.tv_sec = value;
    xtime.tv_usec = 0;
    time_was_set();
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    write_unlock_irq(&xtime_lock);
    return 0;
}

extern "C" long sys_gettimeofday(timeval* tv, time_zone* tz)
{
    if (tv) {
        timeval ktv;
        do_gettimeofday(&ktv);
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

long do_sys_settimeofday(timeval* tv, time_zone* tz)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    if (tz) {
        sys_tz = *tz;
        // The first zone ever set, without a time: the hardware clock kept
        // local time, so the clock moves to universal time.
        if (tz_first_time) {
            tz_first_time = 0;
            if (!tv)
                warp_clock();
        }
    }
    if (tv)
        do_settimeofday(tv);
    return 0;
}

extern "C" long sys_settimeofday(timeval* tv, time_zone* tz)
{
    timeval new_tv;
    time_zone new_tz;
    if (tv && copy_from_user(&new_tv, tv, sizeof(new_tv)))
        return -EFAULT;
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return do_sys_settimeofday(tv ? &new_tv : nullptr, tz ? &new_tz : nullptr);
}

long do_adjtimex(timex* txc)
{
    if (txc->modes && !capable(CAP_SYS_TIME))
        return -EPERM;
    if ((txc->modes & ADJ_OFFSET) && txc->modes != ADJ_OFFSET_SINGLESHOT)
        if (txc->offset <= -MAXPHASE_US || txc->offset >= MAXPHASE_US)
            return -EINVAL;
    if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
        return -EINVAL;

    write_lock_irq(&xtime_lock);
    long result = time_state;
    long save_adjust = time_adjust;

    if (txc->modes) {
        if (txc->modes & ADJ_STATUS)
            time_status = (txc->status & ~STA_RONLY) | (time_status & STA_RONLY);

        if (txc->modes & ADJ_FREQUENCY) {
            if (txc->freq > FREQ_LIMIT || txc->freq < -FREQ_LIMIT) {
                result = -EINVAL;
                goto leave;
            }
            time_freq = txc->freq - pps_freq;
        }
        if (txc->modes & ADJ_MAXERROR) {
            if (static_cast<unsigned long>(txc->maxerror) > MAXERROR_MAX) {
                result = -EINVAL;
                goto leave;
            }
            time_maxerror = txc->maxerror;
        }
        if (txc->modes & ADJ_ESTERROR) {
            if (static_cast<unsigned long>(txc->esterror) > MAXERROR_MAX) {
                result = -EINVAL;
                goto leave;
            }
            time_esterror = txc->esterror;
        }
        if (txc->modes & ADJ_TIMECONST) {
            if (txc->constant < 0) {
                result = -EINVAL;
                goto leave;
            }
            time_constant = txc->constant;
        }
        if (txc->modes & ADJ_OFFSET) {
            if (txc->modes == ADJ_OFFSET_SINGLESHOT) {
                time_adjust = txc->offset;
            } else if (time_status & (STA_PLL | STA_PPSTIME)) {
                long phase = (time_status & (STA_PPSTIME | STA_PPSSIGNAL)) == (STA_PPSTIME | STA_PPSSIGNAL)
                                 ? pps_offset
                                 : txc->offset;
                if (phase > MAXPHASE_US)
                    time_offset = MAXPHASE_US << SHIFT_UPDATE;
                else if (phase < -MAXPHASE_US)
                    time_offset = -(MAXPHASE_US << SHIFT_UPDATE);
                else
                    time_offset = phase << SHIFT_UPDATE;

                if ((time_status & STA_FREQHOLD) || time_reftime == 0)
                    time_reftime = xtime.tv_sec;
                long m = xtime.tv_sec - time_reftime;
                time_reftime = xtime.tv_sec;
                if (time_status & STA_FLL) {
                    if (m >= MINSEC) {
                        long mag = time_offset < 0 ? -time_offset : time_offset;
                        long change = ((mag / m) << (16 - SHIFT_UPDATE)) >> 2;
                        time_freq += time_offset < 0 ? -change : change;
                    } else {
                        result = TIME_ERROR;
                    }
                } else {
                    if (m < MAXSEC) {
                        time_freq += shift_right_signed(phase * m, 2 * static_cast<int>(time_constant));
                    } else {
                        result = TIME_ERROR;
                    }
                }
                if (time_freq > time_tolerance)
                    time_freq = time_tolerance;
                else if (time_freq < -time_tolerance)
                    time_freq = -time_tolerance;
            }
        }
        if (txc->modes & ADJ_TICK) {
            if (txc->tick < 9000 || txc->tick > 11000) {
                result = -EINVAL;
                goto leave;
            }
            tick = txc->tick;
        }
    }
leave:
    if ((time_status & (STA_UNSYNC | STA_CLOCKERR)) ||
        ((time_status & (STA_PPSFREQ | STA_PPSTIME)) && !(time_status & STA_PPSSIGNAL)) ||
        ((time_status & STA_PPSTIME) && (time_status & STA_PPSJITTER)) ||
        ((time_status & STA_PPSFREQ) && (time_status & (STA_PPSWANDER | STA_PPSERROR))))
        result = TIME_ERROR;

    if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT)
        txc->offset = save_adjust;
    else
        txc->offset = shift_right_signed(time_offset, SHIFT_UPDATE);
    txc->freq = time_freq + pps_freq;
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = time_precision;
    txc->tolerance = time_tolerance;
    txc->tick = tick;
    txc->ppsfreq = pps_freq;
    txc->jitter = pps_jitter >> 2;
    txc->shift = pps_shift;
    txc->stabil = pps_stabil;
    txc->jitcnt = pps_jitcnt;
    txc->calcnt = pps_calcnt;
    txc->errcnt = pps_errcnt;
    txc->stbcnt = pps_stbcnt;
    write_unlock_irq(&xtime_lock);
    do_gettimeofday(&txc->time);
    return result;
}

extern "C" long sys_adjtimex(timex* txc_p)
{
    timex txc;
    if (copy_from_user(&txc, txc_p, sizeof(txc)))
        return -EFAULT;
    long ret = do_adjtimex(&txc);
    return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(get_fast_time);
}  // namespace
