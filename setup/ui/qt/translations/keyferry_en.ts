<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CodeViewer</name>
    <message>
        <source>设置码</source>
        <translation>Setting code</translation>
    </message>
    <message>
        <source>上一个</source>
        <translation>Previous</translation>
    </message>
    <message>
        <source>下一个</source>
        <translation>Next</translation>
    </message>
</context>
<context>
    <name>GuideLink</name>
    <message>
        <source>无法打开操作指南，请手动打开：
</source>
        <translation>The setup guide could not be opened. Open it yourself:
</translation>
    </message>
</context>
<context>
    <name>SetupApp</name>
    <message>
        <source>本工具的文件目录无法使用，请检查后重试：
</source>
        <translation>The tool&apos;s folders cannot be used. Check them and try again:
</translation>
    </message>
</context>
<context>
    <name>SetupDialog</name>
    <message>
        <source>操作步骤：</source>
        <translation>Steps:</translation>
    </message>
    <message>
        <source>第一步：点击&quot;开始工作&quot;</source>
        <translation>Step 1: click &quot;Start&quot;</translation>
    </message>
    <message>
        <source>第二步：填写IP地址和WIFI网络，生成设置码</source>
        <translation>Step 2: choose the IP address and the Wi-Fi network, and generate the setting codes</translation>
    </message>
    <message>
        <source>第三步：进入KX57&quot;无线扫描&quot;配置界面，依次扫描IP设置码、WIFI SSID设置码、WIFI密码设置码</source>
        <translation>Step 3: on the KX57, open the &quot;Wireless scan&quot; settings screen and scan the IP setting code, the Wi-Fi SSID setting code and the Wi-Fi password setting code, in this order</translation>
    </message>
    <message>
        <source>第四步：KX57提示连接成功后，开始扫码，扫描数据会在电脑上当前输入位置显示</source>
        <translation>Step 4: once the KX57 reports that it is connected, start scanning; the scanned data appears where the cursor is on the PC</translation>
    </message>
    <message>
        <source>第五步：想结束工作时，请点击&quot;停止工作&quot;，再退出程序</source>
        <translation>Step 5: to finish, click &quot;Stop&quot;, then close the program</translation>
    </message>
    <message>
        <source>生成设置码</source>
        <comment>button</comment>
        <translation>Generate</translation>
    </message>
    <message>
        <source>1、IP地址：</source>
        <translation>1. IP address:</translation>
    </message>
    <message>
        <source>SSID：</source>
        <translation>SSID:</translation>
    </message>
    <message>
        <source>密码：</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>停止工作</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>开始工作</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>2、WIFI路由器：</source>
        <translation>2. Wi-Fi router:</translation>
    </message>
    <message>
        <source>生成设置码</source>
        <comment>group box</comment>
        <translation>Generate setting codes</translation>
    </message>
    <message>
        <source>操作指南请进入官网下载</source>
        <translation>Setup guide (get it from the website)</translation>
    </message>
</context>
</TS>
