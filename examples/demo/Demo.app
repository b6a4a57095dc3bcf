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
; The fixed list without the TCP and OPC UA clients, which the demo gives no worksheet
; (the last key starts first). `zorvik start TCPCLIENT` still starts one by hand.
Count=7
CheckWinCE=1
Task0=XDB
Task1=OPCSERVER
Task2=OPCCLIENT
Task3=DRIVER
Task4=BGTASK
Task5=TCPSERVER
Task6=VIEWER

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
