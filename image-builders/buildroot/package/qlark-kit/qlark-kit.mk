################################################################################
#
# qlark-kit
#
################################################################################

QLARK_KIT_VERSION = 1.0.0
# The external tree lives in the kit's own clone, and builds that clone.
QLARK_KIT_SITE = $(BR2_EXTERNAL_QLARK_KIT_PATH)/../..
QLARK_KIT_SITE_METHOD = local
# The clone's own build folders and caches are no part of the sources.
QLARK_KIT_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build --exclude=/.cache
QLARK_KIT_LICENSE = Proprietary
QLARK_KIT_LICENSE_FILES = packaging/copyright
QLARK_KIT_REDISTRIBUTE = NO

QLARK_KIT_INTERFACES = $(call qstrip,$(BR2_PACKAGE_QLARK_KIT_INTERFACES))

# Buildroot has no Python 2.7.  The init script is configured with the
# interfaces but installed below, for the images whose init runs it.
QLARK_KIT_CONF_OPTS = \
	-DKIT_BUILD_PYTHON_MODULE=OFF \
	-DKIT_INIT_SCRIPT=OFF \
	-DKIT_INIT_SCRIPT_NAME=S39nodemark \
	-DKIT_INIT_INTERFACES="$(QLARK_KIT_INTERFACES)"

# The unit and the generator go where the target's systemd.pc says.
ifeq ($(BR2_INIT_SYSTEMD),y)
QLARK_KIT_DEPENDENCIES += systemd
QLARK_KIT_CONF_OPTS += -DKIT_SYSTEMD=ON
else
QLARK_KIT_CONF_OPTS += -DKIT_SYSTEMD=OFF
endif

# BusyBox's rcS runs /etc/init.d/S??* in order: S39nodemark comes before
# S40network.
define QLARK_KIT_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/provisioning/init.d/S39nodemark \
		$(TARGET_DIR)/etc/init.d/S39nodemark
	$(INSTALL) -D -m 0644 $(@D)/provisioning/default/nodemark \
		$(TARGET_DIR)/etc/default/nodemark
endef

# An instance for each interface, enabled by the preset that systemctl
# preset-all applies as the image is made.  The instances are escaped as
# systemd-escape escapes them: of what an interface's name may hold, the
# '-' is the one that it changes.
QLARK_KIT_INSTANCES = $(subst -,\x2d,$(QLARK_KIT_INTERFACES))
define QLARK_KIT_INSTALL_INIT_SYSTEMD
	mkdir -p $(TARGET_DIR)/usr/lib/systemd/system-preset
	printf 'enable nodemark@.service %s\n' '$(QLARK_KIT_INSTANCES)' \
		>$(TARGET_DIR)/usr/lib/systemd/system-preset/50-qlark-kit.preset
endef

$(eval $(cmake-package))
