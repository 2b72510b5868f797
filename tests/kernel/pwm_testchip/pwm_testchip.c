// SPDX-License-Identifier: GPL-2.0
/*
 * A test-only module: a PWM chip with nothing behind it, whose apply takes
 * any state the PWM core lets through. It exists so that the core's own
 * checks (no zero period, no duty above the period) and its sysfs interface
 * judge what the daemon writes. It is built and loaded only by the kernel
 * test stage, never shipped. GPL-2.0, as a kernel module must be; the rest of
 * the project is under its own licence.
 */
#include <linux/err.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>

static unsigned int npwm = 2;
module_param(npwm, uint, 0444);
MODULE_PARM_DESC(npwm, "number of channels (default 2)");

static struct platform_device *testchip_dev;
static struct pwm_chip testchip;

static int testchip_apply(struct pwm_chip *chip, struct pwm_device *pwm,
			  const struct pwm_state *state)
{
	return 0;
}

static const struct pwm_ops testchip_ops = {
	.apply = testchip_apply,
	.owner = THIS_MODULE,
};

static int __init testchip_init(void)
{
	int err;

	testchip_dev = platform_device_register_simple("pwm-testchip",
						       PLATFORM_DEVID_NONE,
						       NULL, 0);
	if (IS_ERR(testchip_dev))
		return PTR_ERR(testchip_dev);
	testchip.dev = &testchip_dev->dev;
	testchip.ops = &testchip_ops;
	testchip.npwm = npwm;
	err = pwmchip_add(&testchip);
	if (err)
		platform_device_unregister(testchip_dev);
	return err;
}

static void __exit testchip_exit(void)
{
	pwmchip_remove(&testchip);
	platform_device_unregister(testchip_dev);
}

module_init(testchip_init);
module_exit(testchip_exit);
MODULE_DESCRIPTION("Test-only PWM chip that accepts any state");
MODULE_LICENSE("GPL");
