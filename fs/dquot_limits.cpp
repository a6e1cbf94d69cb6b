// Disk quotas: the rules that stand alone (hash, block estimate of a size,
// the limit checks with their warnings). The entry cache is fs/dquot.cpp.
#include <vemox/kernel.h>
#include <vemox/quota.h>
#include <vemox/timer.h>
#include <vemox/tty.h>

namespace {

const char* const quotatypes[] = {"user", "group", "undefined"};
// One warning at a time: the callers hold the big kernel lock.
char quotamessage[75];

// The hard-limit, grace-expired and soft-limit warnings.
enum warning { HARD, EXPIRED, SOFT };
const char* const inode_warnings[] = {
    "%s: write failed, %s file limit reached\n",
    "%s: warning, %s file quota exceeded too long.\n",
    "%s: warning, %s file quota exceeded\n",
};
const char* const block_warnings[] = {
    "%s: write failed, %s disk limit reached.\n",
    "%s: write failed, %s disk quota exceeded too long.\n",
    "%s: warning, %s disk quota exceeded\n",
};

void quota_warn(dquot* dq, short type, const char* fmt, tty_struct* tty)
{
    // A long mount point cuts the message at the buffer's end.
    snprintf(quotamessage, sizeof(quotamessage), fmt, dq->dq_mnt->mnt_dirname, quotatypes[type]);
    tty_write_message(tty, quotamessage);
}

bool root_exempt(dquot* dq, short type, uid_t initiator)
{
    return initiator == 0 && dq->dq_mnt->mnt_dquot.rsquash[type] == 0;
}

// The shared rule of check_idq and check_bdq over one kind of count.
int check_limits(dquot* dq, short type, unsigned long number, uid_t initiator, tty_struct* tty, bool warn,
                 unsigned int cur, unsigned int hard, unsigned int soft, unsigned int* time, long grace,
                 unsigned short warned_flag, const char* const* texts)
{
    if (number == 0 || (dq->dq_flags & DQ_FAKE))
        return 0;
    bool may_warn = warn && (type == USRQUOTA || type == GRPQUOTA) && initiator == dq->dq_id;
    bool exempt = root_exempt(dq, type, initiator);
    if (hard && cur + number > hard && !exempt) {
        if (may_warn && !(dq->dq_flags & warned_flag)) {
            quota_warn(dq, type, texts[HARD], tty);
            dq->dq_flags |= warned_flag;
        }
        return 1;
    }
    if (!soft)
        return 0;
    long now = xtime.tv_sec;
    if (cur + number > soft && *time && now - long(*time) >= 0 && !exempt) {
        if (may_warn)
            quota_warn(dq, type, texts[EXPIRED], tty);
        return 1;
    }
    if (cur + number > soft && *time == 0) {
        if (may_warn)
            quota_warn(dq, type, texts[SOFT], tty);
        *time = unsigned(now + grace);
    }
    return 0;
}

}  // namespace

unsigned int dquot_hashfn(kdev_t dev, unsigned int id, short type)
{
    return ((unsigned(dev) ^ id) * unsigned(2 - type)) % NR_DQHASH;
}

unsigned long isize_to_blocks(long isize, unsigned long blksize)
{
    if (!blksize)
        blksize = 1024;
    unsigned long blocks = (unsigned long)(isize + long(blksize) - 1) / blksize;
    if (blocks > 10) {
        unsigned long indirect = ((blocks - 11) >> 8) + 1;  // single indirect blocks
        if (blocks > 10 + 256) {
            indirect += ((blocks - 267) >> 16) + 1;         // double indirect blocks
            if (blocks > 10 + 256 + (256 << 8))
                indirect++;                                 // triple indirect blocks
        }
        blocks += indirect;
    }
    return blocks;
}

int check_idq(dquot* dq, short type, unsigned long inodes, uid_t initiator, tty_struct* tty)
{
    dqblk& b = dq->dq_dqb;
    return check_limits(dq, type, inodes, initiator, tty, true, b.dqb_curinodes, b.dqb_ihardlimit,
                        b.dqb_isoftlimit, &b.dqb_itime, dq->dq_mnt->mnt_dquot.inode_expire[type], DQ_INODES,
                        inode_warnings);
}

int check_bdq(dquot* dq, short type, unsigned long blocks, uid_t initiator, tty_struct* tty, char warn)
{
    dqblk& b = dq->dq_dqb;
    return check_limits(dq, type, blocks, initiator, tty, warn != 0, b.dqb_curblocks, b.dqb_bhardlimit,
                        b.dqb_bsoftlimit, &b.dqb_btime, dq->dq_mnt->mnt_dquot.block_expire[type], DQ_BLKS,
                        block_warnings);
}
