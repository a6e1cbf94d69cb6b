// The dummy console: a display driver that draws nothing, for a boot
// display in a graphics mode until a frame-buffer console takes over.
#include <vemox/console_struct.h>

namespace {

constexpr int DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

const char* dummycon_startup() { return "dummy device"; }

void dummycon_init(vc_state* vc, int init)
{
    vc->set_flag(VCF_CAN_DO_COLOR, true);
    if (init) {
        vc->vc_cols = DUMMY_COLUMNS;
        vc->vc_rows = DUMMY_ROWS;
    } else {
        vc_resize(DUMMY_ROWS, DUMMY_COLUMNS, vc->vc_num, vc->vc_num);
    }
}

// Every drawing operation does nothing; the integer results say "not done".
template <typename R, typename... A> R dummycon_dummy(A...) { return R(); }

}  // namespace

const conswitch dummy_con = {
    dummycon_startup,
    dummycon_init,
    dummycon_dummy<void, vc_state*>,
    dummycon_dummy<void, vc_state*, int, int, int, int>,
    dummycon_dummy<void, vc_state*, int, int, int>,
    dummycon_dummy<void, vc_state*, const u16*, int, int, int>,
    dummycon_dummy<void, vc_state*, int>,
    dummycon_dummy<int, vc_state*, int, int, int, int>,
    dummycon_dummy<void, vc_state*, int, int, int, int, int, int>,
    dummycon_dummy<int, vc_state*>,
    dummycon_dummy<int, vc_state*, int>,
    dummycon_dummy<int, vc_state*, console_font_op*>,
    dummycon_dummy<int, vc_state*, const unsigned char*>,
    dummycon_dummy<int, vc_state*, int>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
