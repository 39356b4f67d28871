-- What wixl has no element for, applied to its output with msibuild, one statement a line.
-- The old package goes before the new one is installed (wixl schedules it after InstallFinalize),
-- inside the install's transaction, so a failed upgrade puts it back.
UPDATE `InstallExecuteSequence` SET `Sequence` = 1501 WHERE `Action` = 'RemoveExistingProducts'
-- Find a configuration kept from an earlier install, so an upgrade without TOKEN starts the service.
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('AppSearch', '', 50)
INSERT INTO `InstallUISequence` (`Action`, `Condition`, `Sequence`) VALUES ('AppSearch', '', 50)
-- The service is started only with a configuration.
UPDATE `Component` SET `Condition` = 'TOKEN OR CONFIGFOUND' WHERE `Component` = 'ServiceStart'
-- Restart after a crash; set between registering and starting the service.
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5810)
UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;TOKEN;PORT;PURGE' WHERE `Property` = 'SecureCustomProperties'
-- wixl drops Execute="rollback" and "commit": 50 (a program named by a property), + 0x40 (return
-- ignored), + 0x800 (elevated), + 0x500 rollback or 0x600 commit.
UPDATE `CustomAction` SET `Type` = 3442 WHERE `Action` = 'ConfigRestore'
UPDATE `CustomAction` SET `Type` = 3698 WHERE `Action` = 'ConfigBackupDrop'
