UA sheet
UaCl
0
3
SPlant
TValue1
T
EValue1 * 2
E0
Sns=2;s={Value1}
E1
VValue1
TFlag
T
T
T
T
V-1
E1
V0
T
T
T
T
T
R1
T
I1
R1
R0
E
R
E
TValue1	Sns=2;s=V{Value1}	R0	F2	F5	S
TFlag	S	R1	F0	F0	SName
TArr[2]	Sns=2;i=7	R0	F-1	F0	S
