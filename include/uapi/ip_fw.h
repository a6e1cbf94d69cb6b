// The packet filter's control records (IP-level socket options 64 to 75)
// and the rule body they carry. Shared by the kernel and the rule tool.
#pragma once
#include <vemox/types.h>

// Rule flags.
constexpr u16 IP_FW_F_PRN = 0x01;     // log matching datagrams
constexpr u16 IP_FW_F_TCPSYN = 0x02;  // only connection requests
constexpr u16 IP_FW_F_FRAG = 0x04;    // only second and further fragments
constexpr u16 IP_FW_F_MARKABS = 0x08; // the mark replaces the buffer's
constexpr u16 IP_FW_F_WILDIF = 0x10;  // the interface name is a prefix
constexpr u16 IP_FW_F_NETLINK = 0x20; // copy to the netlink socket
constexpr u16 IP_FW_F_MASK = 0x3F;
// Inversion flags.
constexpr u16 IP_FW_INV_SRCIP = 0x01;
constexpr u16 IP_FW_INV_DSTIP = 0x02;
constexpr u16 IP_FW_INV_PROTO = 0x04;
constexpr u16 IP_FW_INV_SRCPT = 0x08;
constexpr u16 IP_FW_INV_DSTPT = 0x10;
constexpr u16 IP_FW_INV_VIA = 0x20;
constexpr u16 IP_FW_INV_SYN = 0x40;
constexpr u16 IP_FW_INV_FRAG = 0x80;

// Control commands (IP-level socket options).
constexpr int IP_FW_APPEND = 64;
constexpr int IP_FW_REPLACE = 65;
constexpr int IP_FW_DELETE_NUM = 66;
constexpr int IP_FW_DELETE = 67;
constexpr int IP_FW_INSERT = 68;
constexpr int IP_FW_FLUSH = 69;
constexpr int IP_FW_ZERO = 70;
constexpr int IP_FW_CHECK = 71;
constexpr int IP_FW_MASQ_TIMEOUTS = 72;
constexpr int IP_FW_CREATECHAIN = 73;
constexpr int IP_FW_DELETECHAIN = 74;
constexpr int IP_FW_POLICY = 75;

constexpr int IP_FW_MAX_LABEL_LENGTH = 8;
using ip_chainlabel = char[IP_FW_MAX_LABEL_LENGTH + 1];

// The rule body as user space supplies it and the kernel keeps it.
struct ip_fw {
    u32 fw_src, fw_dst;     // network order, compared after masking
    u32 fw_smsk, fw_dmsk;
    u32 fw_mark;
    u16 fw_proto;           // 0: every protocol, ports not tested
    u16 fw_flg;
    u16 fw_invflg;
    u16 fw_spts[2];         // host order, inclusive; ICMP type
    u16 fw_dpts[2];         // host order, inclusive; ICMP code
    u16 fw_redirpt;         // host order; 0: the datagram's own port
    u16 fw_outputsize;      // bytes copied to netlink
    char fw_vianame[16];    // empty: every interface
    u8 fw_tosand, fw_tosxor;
};
static_assert(sizeof(ip_fw) == 56);
static_assert(__builtin_offsetof(ip_fw, fw_proto) == 20);
static_assert(__builtin_offsetof(ip_fw, fw_redirpt) == 34);
static_assert(__builtin_offsetof(ip_fw, fw_vianame) == 38);
static_assert(__builtin_offsetof(ip_fw, fw_tosand) == 54);

struct ip_fwuser {
    ip_fw ipfw;
    ip_chainlabel label;    // verdict name, user chain or empty
};
static_assert(sizeof(ip_fwuser) == 68);

struct ip_fwchange {
    ip_fwuser fwc_rule;
    ip_chainlabel fwc_label;
};
static_assert(sizeof(ip_fwchange) == 80);

struct ip_fwnew {
    u32 fwn_rulenum;        // from 1
    ip_fwuser fwn_rule;
    ip_chainlabel fwn_label;
};
static_assert(sizeof(ip_fwnew) == 84);
static_assert(__builtin_offsetof(ip_fwnew, fwn_label) == 72);

struct ip_fwdelnum {
    u32 fwd_rulenum;
    ip_chainlabel fwd_label;
};
static_assert(sizeof(ip_fwdelnum) == 16);

struct alignas(4) ip_fwtest {
    u8 fwt_packet[44];      // 20-byte IP header, then the transport header
    char fwt_vianame[16];
    ip_chainlabel fwt_label;
};
static_assert(sizeof(ip_fwtest) == 72);
static_assert(__builtin_offsetof(ip_fwtest, fwt_label) == 60);

struct ip_fwpolicy {
    ip_chainlabel fwp_policy;
    ip_chainlabel fwp_label;
};
static_assert(sizeof(ip_fwpolicy) == 18);
