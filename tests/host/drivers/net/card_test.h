// The fixture the card driver tests build on: the network core, the card
// fakes and what the driver handed on start afresh in every test, and the
// device to probe carries its interface name.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include "card_fakes.h"
#include "driver_env.h"
#include "../../net/net_fakes.h"
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>

struct CardTest : ::testing::Test {
    char name[IFNAMSIZ];
    netdevice dev{};

    explicit CardTest(const char* ifname = "eth0") { strncpy(name, ifname, IFNAMSIZ); }

    void SetUp() override
    {
        netfake::reset();
        static bool skb_ready = (skb_init(), true);
        (void)skb_ready;
        cardfake::reset();
        received.clear();
        bh_marks = 0;
        dev.name = name;
    }
};
