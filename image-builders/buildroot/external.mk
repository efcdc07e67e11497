include $(sort $(wildcard $(BR2_EXTERNAL_QLARK_KIT_PATH)/package/*/*.mk))
