; The demo project of the run-time: ./run.sh starts it.
[Info]
Author=Zorvik
Revision=1
Notes=A small tank farm: two tanks filled by pumps, with levels, alarms and counters.

[Options]
CorvaneVersion=1
DisableNetwork=FALSE
EnableTranslate=0

[StartupTasks]
; 0: the fixed list of tasks starts.
Count=0
CheckWinCE=0

[UsedDrivers]
Count=1
Task0=1 SIM

[Driver]
EnableNewDriverTask=1

[TCP]
Port=1234
; Only this machine reaches the demo's tags: its clients may write them.
BindAddress=127.0.0.1

[OPC]
; The OPC DA client (Config/OpcCl001.opc) starts before the run-time's own OPC DA server
; and tries again this often (ms) until the server is registered.
TimeRetryConnect=2000
