-- A database file as an earlier build left it: columns added since are missing, a
-- default and a column type changed since, one column unknown to this build, and the
-- legacy idx_name index.
CREATE TABLE `dataplane_cfg` (`id` text,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`iface` text,`ip_addr` text,`device_name` text,`os` text,`private_key` text,`lan` text,`exit_node` numeric,`route_to_exit` text,`dns` text,`site_name` text,PRIMARY KEY (`id`));
CREATE UNIQUE INDEX `idx_dataplane_cfg_id` ON `dataplane_cfg`(`id`);
CREATE INDEX `idx_dataplane_cfg_deleted_at` ON `dataplane_cfg`(`deleted_at`);
INSERT INTO dataplane_cfg VALUES('12D3KooWself','2024-01-02 03:04:05.123456789+01:00','2024-01-02 03:04:05.123456789+01:00',NULL,'utun3','10.8.0.5/16','mac-mini','darwin','CAESQKEY','192.168.1.0/24,10.1.0.0/16',1,'','1.1.1.1','home');

CREATE TABLE `dataplane_services` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`name` text,`type` text,`port` text,`protocol` text,`listen_ip` text,`username` text,`whitelist` numeric);
CREATE UNIQUE INDEX `idx_port_protocol` ON `dataplane_services`(`port`,`protocol`);
CREATE INDEX `idx_dataplane_services_deleted_at` ON `dataplane_services`(`deleted_at`);
INSERT INTO dataplane_services VALUES(1,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00',NULL,'ssh','ssh','22','tcp','0.0.0.0','root',1);
INSERT INTO dataplane_services VALUES(2,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00',NULL,'web','http','80','tcp','127.0.0.1','',0);
INSERT INTO dataplane_services VALUES(5,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00','2024-02-01 00:00:00+01:00','dns','dns','53','udp','0.0.0.0','',0);

CREATE TABLE `control_plane_relay_addrs` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`multi_addrs` text,`identification_multi_addrs` text,`rate_limit_mbps` text,`note` text);
CREATE INDEX `idx_control_plane_relay_addrs_deleted_at` ON `control_plane_relay_addrs`(`deleted_at`);
INSERT INTO control_plane_relay_addrs VALUES(1,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00',NULL,'/ip4/1.2.3.4/udp/4001/quic-v1','','512','kept');

CREATE TABLE `dataplane_env_rule_table` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`name` text,`match_condition` text,`condition_value` text,`action` text);
CREATE UNIQUE INDEX `idx_name` ON `dataplane_env_rule_table`(`name`);
CREATE INDEX `idx_dataplane_env_rule_table_deleted_at` ON `dataplane_env_rule_table`(`deleted_at`);
INSERT INTO dataplane_env_rule_table VALUES(1,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00',NULL,'office','wan_subnet','192.168.7.0/24','bypass_tunnel');
INSERT INTO dataplane_env_rule_table VALUES(2,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00',NULL,'cafe','wan_subnet','','bypass_tunnel');

CREATE TABLE `serial_number` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,`updated_at` datetime,`deleted_at` datetime,`sn` text);
CREATE INDEX `idx_serial_number_deleted_at` ON `serial_number`(`deleted_at`);
INSERT INTO serial_number VALUES(1,'2024-01-02 03:04:05+01:00','2024-01-02 03:04:05+01:00',NULL,'6f1c2b9e-3a4d-4e5f-8a9b-0c1d2e3f4a5b');
