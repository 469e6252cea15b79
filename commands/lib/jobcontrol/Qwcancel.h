// qwcancel: cancels jobs by job and step ids or by users and hosts, locally
// or in another cluster (-X); an administrator's -f purges the jobs of
// machines that went down.
#pragma once

int qwcancel_main(int argc, char** argv);
