// The event thread that opens sessions, the boot events and the
// periodic-inform timer thread.
#include "session/event.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/select.h>

#include "datamodel/TRF_param.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "session/handler.h"
#include "soap/soapgen.h"
#include "transfer/fr_conf.h"
#include "transport/comm.h"

#define LOG_FILE_TAG "event.c"

int flag_reboot = 0;
char reboot_cmd_key[EVENT_KEY_SIZE];

namespace {

// How long the timer sleeps before looking again when the interval is below
// one second (periodic informs are then off).
constexpr int INVALID_IV_RECHECK_S = 60;

} // namespace

int event_session()
{
    pthread_mutex_lock(&event_session_lock);
    LOG(LVL_DEBUG, LOG_M_EVENT, "Wait SEM......\n");
    while (sem_wait(&SEM_INFORM) != 0 && errno == EINTR) {
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "SEM POST.\n");
    if (check_event() == -1) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "check event_list and determine not to send inform\n");
        pthread_mutex_unlock(&event_session_lock);
        return 0;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "check event_list and determine to send inform\n");
    if (start_comm() != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Initialize comm failed.\n");
        LOG(LVL_ERR, LOG_M_EVENT, "Start session failed.\n");
        pthread_mutex_unlock(&event_session_lock);
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "Initialize comm success.\n");
    // The session runs here, to its end: sessions never overlap, and the
    // next pass looks at the events that arrived meanwhile.
    run_acs_session();
    pthread_mutex_unlock(&event_session_lock);
    return 0;
}

int init_event()
{
    if (read_fr_conf(fr_conf_path) == 1) {
        if (add_event("0 BOOTSTRAP", "") != 0)
            return -1;
        if (write_fr_conf(fr_conf_path, 0) != 0)
            return -1;
    }
    int installed = dev_func(first_install_func);
    if (installed == 1) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "Device is not first install.\n");
    } else if (installed == 0) {
        LOG(LVL_DEBUG, LOG_M_EVENT, "Device is first install. Add 0 BOOTSTRAP event to event_list\n");
        if (add_event("0 BOOTSTRAP", "") != 0) {
            LOG(LVL_ERR, LOG_M_EVENT, "Add BOOTSTRAP node in event list failed\n");
            return -1;
        }
    } else {
        LOG(LVL_ERR, LOG_M_EVENT, "First-install check %s gave %d, expected 0 or 1\n", first_install_func, installed);
        return -1;
    }
    if (flag_reboot == 1) {
        if (add_event("M Reboot", reboot_cmd_key) != 0) {
            LOG(LVL_ERR, LOG_M_EVENT, "Add Reboot node in event list failed\n");
            return -1;
        }
        agent_conf conf;
        if (get_agent_conf(&conf) != 0) {
            LOG(LVL_ERR, LOG_M_EVENT, "Invoke get_agent_conf failed.\n");
            return -1;
        }
        conf.flag_reboot = 0;
        if (set_agent_conf(&conf) != 0)
            return -1;
        flag_reboot = 0;
    }
    if (add_event("1 BOOT", "") != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Add BOOT node in event_list failed\n");
        return -1;
    }
    LOG(LVL_DEBUG, LOG_M_EVENT, "Post Inform.\n");
    sem_post(&SEM_INFORM);
    for (;;) {
        if (event_session() == 0)
            LOG(LVL_DEBUG, LOG_M_EVENT, "call event_session() success and wait for timer interval to timeout.\n");
        else
            LOG(LVL_ERR, LOG_M_EVENT, "call event_session() failed.\n");
    }
}

int init_iv()
{
    agent_conf conf;
    if (get_agent_conf(&conf) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Invoke get_agent_conf failed.\n");
        return -1;
    }
    set_g_period_iv(conf.period_interval);
    set_g_period_enable(conf.period_enable);
    char when[AGENT_TIME_SIZE];
    if (strcmp(conf.period_time, "0000-00-00T00:00:00") == 0)
        copy_text(when, "2001-01-01T00:00:00");
    else
        copy_text(when, conf.period_time);
    LOG(LVL_DEBUG, LOG_M_EVENT, "time:%s\n", when);
    int t = strtimetosec(when);
    if (t == -1)
        return -1;
    set_g_period_time(t);
    copy_text(reboot_cmd_key, conf.reboot_cmd_key);
    set_max_try_time(conf.max_try_time);
    flag_reboot = conf.flag_reboot;
    LOG(LVL_DEBUG, LOG_M_EVENT, "max_try_time = %d\n", conf.max_try_time);
    LOG(LVL_DEBUG, LOG_M_EVENT, "g_period_iv = %d\tg_period_enable = %d\tg_period_time = %d\n", get_g_period_iv(),
        get_g_period_enable(), get_g_period_time());
    LOG(LVL_DEBUG, LOG_M_EVENT, "flag_reboot = %d\t reboot_cmd_key = %s\n", flag_reboot, reboot_cmd_key);
    return 0;
}

long periodic_first_expiry(long now, long T, long iv)
{
    if (iv < 1)
        iv = 1;
    if (T == now)
        return T;
    if (T > now) {
        long d = T - now;
        if (d == iv)
            return now;
        if (d < iv)
            return T;
        long m = (d + iv - 1) / iv; // smallest m >= 1 with d - m*iv <= 0
        return T - (m - 1) * iv;
    }
    long k = (now - T + iv - 1) / iv; // smallest k >= 1 with T + k*iv >= now
    if (k < 1)
        k = 1;
    return T + k * iv;
}

long init_first_time()
{
    long now = static_cast<long>(time(nullptr));
    long T = get_g_period_time();
    long iv = get_g_period_iv();
    long first = periodic_first_expiry(now, T, iv);
    if (T > now && T - now > iv)
        LOG(LVL_DEBUG, LOG_M_EVENT, "first_time = %d\n", static_cast<int>(first));
    else if (T < now)
        LOG(LVL_DEBUG, LOG_M_EVENT, "first_time = %u\n", static_cast<unsigned>(first));
    return first;
}

namespace {

void sleep_until(long first)
{
    long now = static_cast<long>(time(nullptr));
    if (now < first) {
        if (set_timer(static_cast<int>(first - now)) == 0)
            LOG(LVL_DEBUG, LOG_M_EVENT, "Invoke set_timer() success.\n");
        else
            LOG(LVL_ERR, LOG_M_EVENT, "Invoke set_timer() failed.\n");
    }
}

void *func_timer(void *)
{
    set_flag_periodtime_change(0);
    long first = init_first_time();
    LOG(LVL_DEBUG, LOG_M_EVENT, "Thread timer is here.\n");
    sleep_until(first);
    for (;;) {
        int iv = get_g_period_iv();
        if (iv < 1) {
            // Outside the settings' range: periodic informs are off until a
            // valid interval is set; look again after a while.
            LOG(LVL_ERR, LOG_M_EVENT, "Periodic inform interval %d is invalid, periodic inform is off\n", iv);
            set_timer(INVALID_IV_RECHECK_S);
        } else {
            if (get_g_period_enable() == 1) {
                LOG(LVL_DEBUG, LOG_M_EVENT, "Periodic inform is enabled\n");
                if (add_event("2 PERIODIC", "") == 0)
                    LOG(LVL_DEBUG, LOG_M_EVENT, "Add periodic node in event_list success\n");
                else
                    LOG(LVL_ERR, LOG_M_EVENT, "Add periodic node in event_list failed\n");
                LOG(LVL_DEBUG, LOG_M_EVENT, "post SEM_INFORM.\n");
                sem_post(&SEM_INFORM);
            } else {
                LOG(LVL_DEBUG, LOG_M_EVENT, "Time out, but priodic is disable.\n");
            }
            if (set_timer(get_g_period_iv()) == 0) {
                LOG(LVL_DEBUG, LOG_M_EVENT, "Invoke set_timer() success.\n");
                LOG(LVL_DEBUG, LOG_M_EVENT, "Periodic come now.\n");
            } else {
                LOG(LVL_ERR, LOG_M_EVENT, "Invoke set_timer() failed.\n");
            }
        }
        if (get_flag_periodtime_change() == 1) {
            first = init_first_time();
            set_flag_periodtime_change(0);
            LOG(LVL_DEBUG, LOG_M_EVENT, "Periodic time is changed. first period time is :%u\n",
                static_cast<unsigned>(first));
            LOG(LVL_DEBUG, LOG_M_EVENT, "Thread timer is here.\n");
            sleep_until(first);
        }
    }
    return nullptr;
}

} // namespace

int init_timer()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Thread attribute creation failed\n");
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Set detached attribute failed\n");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t p_timer;
    int rc = pthread_create(&p_timer, &attr, func_timer, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LOG(LVL_ERR, LOG_M_EVENT, "Create thread p_timer failed\n");
        return -1;
    }
    return 0;
}
