// SPDX-License-Identifier: GPL-2.0
/*
 * zorbdev: the character device "zorb0", through whose ioctl commands the
 * gateway's own tools read and write 32-bit memory-mapped registers.
 *
 * The kernel log lines of this module are read by those tools, so they are
 * printed exactly as they stand, with no module prefix.
 */
#include <linux/capability.h>
#include <linux/compat.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/limits.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/uaccess.h>

#define ZORB_NAME "zorb0"

/* Command words: part of the user-space interface, values are fixed. */
#define ZORB_CMD_READ		0x6b01	/* arg: byte offset; value goes to the log */
#define ZORB_CMD_WRITE		0x6b02	/* low half only; high half: byte offset */
#define ZORB_CMD_READ_USER	0x6b03	/* arg: user word holding the offset */
#define ZORB_CMD_SHOW_BASE	0x6b0c
#define ZORB_CMD_SET_BASE	0x6b0d	/* arg: new base */
#define ZORB_CMD_WIRELESS_BASE	0x6b0e
#define ZORB_CMD_SYSTEM_BASE	0x6b0f

/* Uncached kernel addresses of the SoC's two register blocks. */
#define ZORB_WIRELESS_BASE	0xB0180000UL
#define ZORB_SYSTEM_BASE	0xB0000000UL

static int zorb_major = 254;
module_param(zorb_major, int, 0);
MODULE_PARM_DESC(zorb_major, "character device major; 0 takes a free one");

/*
 * Current register base, shared by every open file and kept until the next
 * base command or module load. There is deliberately no lock: callers that
 * move the base serialise among themselves. READ_ONCE/WRITE_ONCE keep each
 * access to it a single load or store.
 */
static unsigned long register_control = ZORB_WIRELESS_BASE;

/*
 * Address of the register at @offset from the current base. A 32-bit access
 * that is not 4-byte aligned faults on the SoC's processor and takes the
 * kernel down, so such an offset (or base) is refused before anything is
 * touched. Offsets are 32-bit quantities of the interface.
 */
static int zorb_reg_addr(unsigned long offset, void __iomem **reg)
{
	unsigned long base = READ_ONCE(register_control);

	if (offset > U32_MAX || (offset & 3) || (base & 3))
		return -EINVAL;
	*reg = (void __iomem *)(base + offset);
	return 0;
}

/*
 * Raw register access reaches any kernel address (the base can be moved
 * anywhere), so opening the device needs the same right as /dev/mem.
 */
static int zorb_open(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	return 0;
}

static int zorb_release(struct inode *inode, struct file *filp)
{
	return 0;
}

static long zorb_write_cmd(unsigned int cmd, unsigned long arg)
{
	unsigned int offset = cmd >> 16;
	u32 value = (u32)arg;	/* registers are 32 bits wide */
	void __iomem *reg;
	int ret;

	ret = zorb_reg_addr(offset, &reg);
	if (ret)
		return ret;
	writel(value, reg);
	pr_info("write offset 0x%x, value 0x%x\n", offset, value);
	return 0;
}

static long zorb_read_user(u32 __user *uword)
{
	void __iomem *reg;
	u32 offset;
	int ret;

	/* The caller's word is left as it was unless the read succeeded. */
	if (get_user(offset, uword))
		return -EFAULT;
	ret = zorb_reg_addr(offset, &reg);
	if (ret)
		return ret;
	if (put_user(readl(reg), uword))
		return -EFAULT;
	return 0;
}

static long zorb_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	void __iomem *reg;
	int ret;

	/* The write command is recognised by its low half alone. */
	if ((cmd & 0xffff) == ZORB_CMD_WRITE)
		return zorb_write_cmd(cmd, arg);

	switch (cmd) {
	case ZORB_CMD_READ:
		ret = zorb_reg_addr(arg, &reg);
		if (ret)
			return ret;
		pr_info("0x%x\n", readl(reg));
		return 0;
	case ZORB_CMD_READ_USER:
		return zorb_read_user((u32 __user *)arg);
	case ZORB_CMD_SHOW_BASE:
		pr_info("current register base addr is 0x%08lx\n",
			READ_ONCE(register_control));
		return 0;
	case ZORB_CMD_SET_BASE:
		WRITE_ONCE(register_control, arg);
		pr_info("switch register base addr to 0x%08lx\n", arg);
		return 0;
	case ZORB_CMD_WIRELESS_BASE:
		WRITE_ONCE(register_control, ZORB_WIRELESS_BASE);
		pr_info("switch register base addr to wireless register 0x%08lx\n",
			ZORB_WIRELESS_BASE);
		return 0;
	case ZORB_CMD_SYSTEM_BASE:
		WRITE_ONCE(register_control, ZORB_SYSTEM_BASE);
		pr_info("switch register base addr to system register 0x%lx\n",
			ZORB_SYSTEM_BASE);
		return 0;
	default:
		/* Unknown commands are accepted and do nothing. */
		return 0;
	}
}

static const struct file_operations zorb_fops = {
	.owner = THIS_MODULE,
	.open = zorb_open,
	.release = zorb_release,
	.unlocked_ioctl = zorb_ioctl,
	/* Every argument is a number or a user pointer: widen and pass on. */
	.compat_ioctl = compat_ptr_ioctl,
};

static int __init zorb_init(void)
{
	int ret;

	register_control = ZORB_WIRELESS_BASE;
	ret = register_chrdev(zorb_major, ZORB_NAME, &zorb_fops);
	if (ret < 0) {
		pr_warn("ps: can't get major %d\n", zorb_major);
		return ret;
	}
	if (zorb_major == 0)
		zorb_major = ret;
	pr_info("zorb_major = %d\n", zorb_major);
	return 0;
}

static void __exit zorb_exit(void)
{
	pr_info("zorb_exit\n");
	unregister_chrdev(zorb_major, ZORB_NAME);
}

module_init(zorb_init);
module_exit(zorb_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("zorb0: raw 32-bit register access for the gateway's tools");
